"""The release's image as container users run it, from Debian's
distribution registry on 127.0.0.1, where skopeo copy --all put every
platform as idfield:VERSION and idfield:latest (docs/publish.md): the
README's container-run lines with podman and docker print exactly what the
tarball's binary prints, status 0, and 255 for an unknown keyword; each
other platform's image, pulled by --platform, holds a /idfield that runs
under its qemu-user; the README's container-copy Dockerfile, built with
podman and with docker on a Debian 12 base made with mmdebstrap
(tests/release/debian-system), runs the copied idfield."""

import shutil

import pytest

from support import artifacts
from support import containers
from support.artifacts import run
from support.containers import platform_binary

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


@pytest.fixture(scope="module")
def signed(release, published, openpgp_key, another_key, tmp_path_factory):
    """A registry holding the image signed by the release key as docs/publish.md
    pushes it, the signatures in the served repository's sigstore/; and
    beside it, under the same name, the same image retagged unsigned (a
    signature made for another tag), an unsigned image, and one signed by
    another key; and a podman of its own, trusting that registry over
    plain http."""
    base = tmp_path_factory.mktemp("signed")
    registry = containers.Registry(base / "registry")
    podman = containers.Podman(base / "podman", registry.host)
    try:
        lookaside = base / "registries.d"
        lookaside.mkdir()
        (lookaside / "idfield.yaml").write_text(
            f"docker:\n  {registry.host}/idfield:\n    lookaside: file://{published.folder}/sigstore\n"
            f"    lookaside-staging: file://{published.folder}/sigstore\n")
        (image,) = release.of_kind("image")
        for source, tag in ((f"oci-archive:{image.path}", release.version),
                            (f"docker://{registry.host}/idfield:{release.version}", "latest")):
            registry.push(source, f"idfield:{tag}", sign_by=release.openpgp_key, registries_d=lookaside)
        registry.push(f"oci-archive:{image.path}", "idfield:retagged")
        unsigned = containers.tiny_image(podman, base / "unsigned", "no signature")
        registry.push(f"oci-archive:{unsigned}", "idfield:unsigned")
        registry.push(f"oci-archive:{containers.tiny_image(podman, base / 'other', 'signed by another key')}",
                      "idfield:other-key", sign_by=other_fingerprint(another_key), registries_d=lookaside,
                      env={"GNUPGHOME": str(another_key.parent)})
        yield registry, podman
    finally:
        podman.stop()
        registry.stop()


def other_fingerprint(keyring):
    shown = run("gpg", "--batch", "--with-colons", "--show-keys", str(keyring), text=True, check=True).stdout
    return next(line.split(":")[9] for line in shown.splitlines() if line.startswith("fpr:"))


def test_readme_verify_block(signed, published, release, tmp_path):
    """The README's container-refresh and container-verify blocks, run as
    root in a mount namespace whose /etc/containers is a copy (a throwaway
    root for it),
    pulls the signed image; then IMAGE's unsigned image, one signed by
    another key and one whose signature names another tag are refused."""
    registry, podman = signed
    image = f"{registry.host}/idfield"
    lines = [line.replace("sudo ", "").replace("REPO_URL", published.url).replace("IMAGE", image)
             .replace("VERSION", release.version)
             for label in ("container-refresh", "container-verify") for line in artifacts.readme_lines(label)]
    refused = [f"podman pull {image}:{tag}; echo \"{tag} $?\"" for tag in ("unsigned", "other-key", "retagged")]
    script = tmp_path / "verify.sh"
    script.write_text("set -e\n" + "\n".join(lines) + "\nset +e\n" + "\n".join(refused) + "\n")
    copy = tmp_path / "etc-containers"
    shutil.copytree("/etc/containers", copy, symlinks=True)
    done = run("unshare", "--mount", "--propagation", "private", "sh", "-c",
               f'mount -t tmpfs tmpfs /etc/containers && cp -a {copy}/. /etc/containers/ && sh {script}',
               text=True, env=podman.env)
    assert done.returncode == 0, f"the README's container-verify block: status {done.returncode}: {done.stderr[-1500:]}"
    statuses = dict(line.split() for line in done.stdout.splitlines() if line.split()[0] in
                    ("unsigned", "other-key", "retagged"))
    assert all(status != "0" for status in statuses.values()) and len(statuses) == 3, \
        f"after the block, pulls that must be refused: {statuses}: {done.stderr[-1500:]}"
    # Refused for their signatures, not for want of the image.
    assert done.stderr.count("Source image rejected") == 3, done.stderr[-1500:]
