"""Each RPM: its fields, rpmlint's verdict (its members are in
test_members.py), and the README's dnf, zypper and rpm commands run on
scratch roots. Its binary is checked in test_binary.py."""
import os

import pytest

from support import artifacts
from support import releases
from support import version_numbers
from support.artifacts import RPM_ENV, ROOT, run, scratch_root_command


def test_fields(rpm, release, tmp_path):
    query = "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE} %{BUILDHOST} %{BUILDTIME}"
    fields = run("rpm", "-qp", "--qf", query, str(rpm.path), text=True, env=artifacts.rpm_env(tmp_path)).stdout
    expected = f"idfield {release.version} 1 {rpm.row['rpm']} MIT reproducible {release.epoch}"
    assert fields == expected, f"fields {fields!r}, not {expected!r}"


def test_rpmlint_finds_no_error_or_warning(rpm, release, request, tmp_path):
    """rpmlint, with the release's key imported when it is signed: rpmlint
    checks the signature too, and calls a key it does not know an error."""
    env = artifacts.rpm_env(tmp_path)
    if release.openpgp_key:
        run("rpm", "--import", f"{request.getfixturevalue('openpgp_key')}.asc", env=env, check=True)
    lint = run("rpmlint", "-c", str(ROOT / "pipeline" / "rpm" / "rpmlint.toml"), str(rpm.path), text=True, env=env)
    assert lint.returncode == 0 and " 0 errors, 0 warnings" in lint.stdout, lint.stdout + lint.stderr


def test_header_holds_no_checkout_path(rpm):
    assert str(ROOT).encode() not in rpm.path.read_bytes(), f"the package holds the build path {ROOT}"


@pytest.fixture(scope="module")
def newer(rpm, opened, release, tmp_path_factory):
    """The same files at the next patch version, by pipeline/rpm/package and
    signed as the release is, as a user upgrading would get them; made once
    for the managers' tests."""
    folder, _ = opened(rpm)
    version = version_numbers.next_version(release.version)
    newer = releases.newer_rpm(folder, rpm, version, release.epoch, tmp_path_factory.mktemp(f"newer-{rpm.name}"))
    return releases.signed_as(release, newer, "rpm", version)


# Installing the older package over the newer: dnf downgrades, zypper keeps
# the newer one and says so; both with status 0.
OLDER_OVER_NEWER_LEAVES = {"dnf": "older", "zypper": "newer"}
# What a manager needs to install an unsigned package.
UNSIGNED_OPTIONS = {"dnf": [], "zypper": ["--allow-unsigned-rpm"]}


@pytest.mark.parametrize("manager", OLDER_OVER_NEWER_LEAVES)
def test_readme_install_upgrade_remove(manager, rpm, newer, release, build_of, tested_stripped, readme_command,
                                       tmp_path):
    """The README's install command for the manager, on a scratch root:
    install the release, run it, check it with rpm -V, upgrade to the same
    files at the next version, install the release again, and remove it with
    the README's rpm -e, which must leave no file of it. A signed release
    is installed as the README has it for signed packages: its key imported
    with rpm --import, and no option for unsigned ones."""
    arch, signed = rpm.row["rpm"], bool(release.openpgp_key)
    unsigned_options = [] if signed else UNSIGNED_OPTIONS[manager]
    # An unsigned build (tools/dist without keys) needs zypper's option for
    # unsigned packages, which the README, for released packages, does not give.
    install_words = readme_command("rpm-install", manager, "install", "./idfield-VERSION-1.ARCH.rpm")
    install_words[2:2] = unsigned_options
    remove_words = readme_command("rpm-install", "rpm", "-e")
    root = tmp_path / f"{manager}-root"
    root.mkdir()
    emulator = build_of(rpm)["emulator"]
    if signed:
        words = readme_command("rpm-install", "rpm", "--import", "idfield-signing-key.asc")
        command, env = scratch_root_command(root, arch, words)
        imported = run(*command, text=True, env=env, cwd=release.dist)
        assert imported.returncode == 0, f"{' '.join(words)}, in the release folder: {imported.stderr}"

    def install(package):
        words = [w.replace("./idfield-VERSION-1.ARCH.rpm", f"./{package.name}") for w in install_words]
        command, env = scratch_root_command(root, arch, words, signed)
        return run(*command, text=True, env=env, cwd=package.parent), " ".join(words)

    def installed():
        query = run("rpm", "--root", str(root), "-q", "idfield", text=True, env=RPM_ENV)
        return query.stdout.split() if query.returncode == 0 else []

    newer_version = version_numbers.next_version(release.version)
    for package, version, label in ((rpm.path, release.version, "installs it"),
                                    (newer, newer_version, f"upgrades it to {newer.name}")):
        result, command = install(package)
        assert result.returncode == 0 and installed() == [f"idfield-{version}-1.{arch}"], \
            f"{command} {label}: status {result.returncode}, installed {installed()}, not idfield {version} " \
            f"alone: {result.stdout[-400:]}{result.stderr[-400:]}"
        failures = artifacts.case_failures([*emulator, str(root / "usr/bin/idfield")])
        assert not failures, f"after {command}:\n" + "\n".join(failures)
        if package == rpm.path:
            verified = run("rpm", "--root", str(root), "-V", "idfield", text=True, env=RPM_ENV)
            assert verified.returncode == 0 and not verified.stdout, \
                f"rpm -V finds it changed after {command}: {verified.stdout}{verified.stderr}"
            assert (root / "usr/bin/idfield").read_bytes() == tested_stripped(rpm.row["preset"]), \
                f"the installed idfield is not the tested {build_of(rpm)['executable']}, stripped"

    result, command = install(rpm.path)
    expected = release.version if OLDER_OVER_NEWER_LEAVES[manager] == "older" else newer.name.split("-")[1]
    assert result.returncode == 0 and installed() == [f"idfield-{expected}-1.{arch}"], \
        f"{command} over {newer.name}: status {result.returncode}, installed {installed()}, not idfield {expected}"

    command, env = scratch_root_command(root, arch, remove_words)
    erased = run(*command, text=True, env=env)
    owned = set(run("rpm", "-qlp", str(rpm.path), str(newer), text=True, env=RPM_ENV).stdout.split())
    left = sorted(f for f in owned if os.path.lexists(root / f.lstrip("/")))
    assert erased.returncode == 0 and not left and not installed(), \
        f"{' '.join(remove_words)}: status {erased.returncode}, left {left}, installed {installed()}: {erased.stderr}"


@pytest.mark.parametrize("manager", OLDER_OVER_NEWER_LEAVES)
def test_signed_install_refused_without_the_key(manager, native_rpm, openpgp_key, readme_command, tmp_path):
    """What makes the signed install above a check of the signature: without
    the key imported, the same command refuses the package."""
    words = readme_command("rpm-install", manager, "install", "./idfield-VERSION-1.ARCH.rpm")
    words = [w.replace("./idfield-VERSION-1.ARCH.rpm", f"./{native_rpm.name}") for w in words]
    command, env = scratch_root_command(tmp_path, native_rpm.row["rpm"], words, signed=True)
    result = run(*command, text=True, env=env, cwd=native_rpm.path.parent)
    assert result.returncode != 0, f"{' '.join(words)} installs it without its key: {result.stdout[-400:]}"
