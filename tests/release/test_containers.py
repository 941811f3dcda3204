"""The release's image as container users run it, from Debian's
distribution registry on 127.0.0.1, where skopeo copy --all put every
platform as idfield:VERSION and idfield:latest (docs/publish.md): the
README's container-run lines with podman and docker print exactly what the
tarball's binary prints, status 0, and 255 for an unknown keyword; each
other platform's image, pulled by --platform, holds a /idfield that runs
under its qemu-user; the README's container-copy Dockerfile, built with
podman and with docker on a Debian 12 base made with mmdebstrap
(tests/release/debian-system), runs the copied idfield."""

import pytest

import artifacts
from artifacts import run
from containers import platform_binary

CLIENTS = ["podman", "docker"]


def readme_line(client, image_registry, release):
    (line,) = [line for line in artifacts.readme_lines("container-run") if line.startswith(f"{client} ")]
    return line.replace("IMAGE", image_registry[1]).replace("VERSION", release.version)


@pytest.mark.parametrize("client", CLIENTS)
def test_readme_run_line(client, image_registry, release, native_tarball, opened, request):
    runner = request.getfixturevalue(client)
    folder, _ = opened(native_tarball)
    binary = folder / native_tarball.name.removesuffix(".tar.gz") / "bin/idfield"
    expected = run(str(binary), "8086:1c3a", "vendor", text=True)
    line = readme_line(client, image_registry, release)
    for command, status, out in ((line, 0, expected.stdout),
                                 (line.replace(" vendor", " model"), 255, "")):
        words = command.split()
        result = runner.run(*words[1:])
        assert (result.returncode, result.stdout) == (status, out), \
            f"{command}: status {result.returncode}, out {result.stdout!r}: {result.stderr[-600:]}"


def other_platforms():
    return [row for row in artifacts.targets() if row["platform"].startswith("linux/") and row["qemu"] != "-"]


@pytest.mark.parametrize("row", other_platforms(), ids=lambda row: row["platform"])
def test_each_platform_runs_under_qemu(row, podman, image_registry, release, tmp_path):
    binary = platform_binary(podman, f"{image_registry[1]}:{release.version}", row["platform"], tmp_path)
    done = run(row["qemu"], str(binary), "8086:1c3a", "vendor", text=True)
    assert (done.returncode, done.stdout) == (0, "8086"), \
        f"{row['platform']}'s /idfield under {row['qemu']}: status {done.returncode}, out {done.stdout!r}"


@pytest.fixture(scope="module")
def debian_base(debian_tarballs):
    """The brand-new Debian 12 system tests/release/debian-system makes."""
    return debian_tarballs()


@pytest.mark.parametrize("client", CLIENTS)
def test_readme_copy_dockerfile(client, request, image_registry, release, debian_base, tmp_path):
    runner = request.getfixturevalue(client)
    base = "docker.io/library/debian:12" if client == "podman" else "debian:12"
    imported = runner.run("import", str(debian_base), base)
    assert imported.returncode == 0, f"{client} import: {imported.stderr}"
    dockerfile = artifacts.readme_blocks.block("container-copy")
    (tmp_path / "Dockerfile").write_text(dockerfile.replace("IMAGE", image_registry[1])
                                         .replace("VERSION", release.version))
    tag = f"idfield-copied-{client}"
    built = runner.run("build", "--tag", tag, str(tmp_path))
    assert built.returncode == 0, \
        f"{client} build of the README's Dockerfile: {built.stdout[-900:]}{built.stderr[-900:]}"
    copied = runner.run("run", "--rm", "--network", "none", tag, "idfield", "8086:1c3a", "vendor")
    assert (copied.returncode, copied.stdout) == (0, "8086"), \
        f"idfield copied into a Debian 12 image, run by {client}: {copied.returncode} {copied.stdout!r} " \
        f"{copied.stderr}"
