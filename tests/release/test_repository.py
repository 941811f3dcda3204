"""The package repository tools/repo makes of the signed release, served on
127.0.0.1 and used as the README tells users to: apt in a brand-new Debian
system, dnf and zypper on scratch roots. Each installs idfield from it,
upgrades to the next release once tools/repo adds it, goes back to the
earlier one, and refuses the repository once its index is altered or
signed by another key; apt's pin keeps every other package of it out.
The next release is the same files at the next patch version, signed
with the release key. Without an OpenPGP key these tests skip: tools/repo
publishes signed releases only.
"""
import re
import shutil

import pytest

from support import artifacts
from support import releases
from support import version_numbers
from support.artifacts import run
from support.package_managers import apt_installed, apt_system, native, readme, rpm_lines, run_rpm_lines
from support.served import Repository


@pytest.fixture
def repository(tmp_path, release, openpgp_key):
    """A repository that tools/repo made of the release, served."""
    served = Repository(tmp_path / "repo")
    added = served.add(release.dist)
    assert added.returncode == 0, f"tools/repo {served.url} REPO {release.dist}: {added.stderr}"
    yield served
    served.stop()


@pytest.fixture(scope="module")
def next_release(release, opened, openpgp_key, tmp_path_factory):
    """The next release, as far as the build machine's managers see it: its
    .deb and RPM at the next patch version, and SHA256SUMS signed."""
    folder = tmp_path_factory.mktemp("next-release")
    work = tmp_path_factory.mktemp("next-release-work")
    version = version_numbers.next_version(release.version)
    shutil.move(releases.newer_deb(native(release, "deb").path, version, work), folder)
    rpm = native(release, "rpm")
    shutil.move(releases.newer_rpm(opened(rpm)[0], rpm, version, release.epoch, work), folder)
    releases.signed_release(folder, version, release.epoch)
    return folder


def debian_package(folder, name, version):
    """Builds a small .deb of its own, Architecture all, in FOLDER."""
    tree = folder / f"{name}.tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(
        f"Package: {name}\nVersion: {version}\nArchitecture: all\nMaintainer: nobody <nobody@example.invalid>\n"
        f"Description: a package the repository must not install\n")
    run("dpkg-deb", "--root-owner-group", "--build", str(tree), str(folder / f"{name}_{version}_all.deb"), check=True)
    shutil.rmtree(tree)


def readme_life(manager, release, repository, next_release):
    """The README's lines for the manager in the order a user runs them,
    each with the version it must leave installed and what it does: the
    block installs the release; once tools/repo has added the next release,
    the update brings it; the command that goes back returns to the
    release."""
    yield readme(manager, "block"), release.version, "installs it"
    added = repository.add(next_release)
    assert added.returncode == 0, f"tools/repo adding the next release: {added.stderr}"
    yield readme(manager, "update"), version_numbers.next_version(release.version), "upgrades it"
    back = [line.replace("VERSION", release.version) for line in readme(manager, "back")]
    yield back, release.version, "goes back"


def test_apt_readme_install_upgrade_go_back(native_deb, release, repository, next_release, new_debian):
    """The README's apt block installs the release from the repository;
    after tools/repo adds the next release, the README's update brings it;
    the earlier version stays there, and the README's command goes back."""
    run_lines = apt_system(new_debian, repository)
    for lines, expected, label in readme_life("apt", release, repository, next_release):
        result = run_lines(*lines)
        assert result.returncode == 0 and apt_installed(new_debian) == f"{expected} installed", \
            f"{' | '.join(lines)} {label}: status {result.returncode}, installed {apt_installed(new_debian)!r}, " \
            f"not idfield {expected}: {result.stdout[-600:]}{result.stderr[-600:]}"
        failures = artifacts.case_failures(["chroot", str(new_debian.root), "/usr/bin/idfield"])
        assert not failures, f"after {' | '.join(lines)}:\n" + "\n".join(failures)


def alter_packages(repository, another_key):
    """Points idfield's entry in every Packages index at other bytes: one
    digit of its SHA256 changed. apt finds the index's size or its hash
    other than Release says, whichever it checks first."""
    for packages in (repository.folder / "deb/dists").rglob("Packages"):
        text = packages.read_text()
        text = re.sub(r"^(SHA256: )(.)", lambda m: m[1] + ("0" if m[2] != "0" else "1"), text, flags=re.M)
        packages.write_text(text)
        run("gzip", "-9nf", "-k", str(packages), check=True)
    return "Hash Sum mismatch|unexpected size"


def sign_with_another_key(repository, another_key):
    """InRelease and Release.gpg made again, by a key that is not the
    repository's."""
    home = {"GNUPGHOME": str(another_key.parent)}
    suite = repository.folder / "deb/dists/stable"
    for how, name in ((["--clearsign"], "InRelease"), (["--armor", "--detach-sign"], "Release.gpg")):
        run("gpg", "--batch", "--yes", *how, "--output", str(suite / name), str(suite / "Release"), env=home,
            check=True)
    return "NO_PUBKEY"


@pytest.mark.parametrize("tamper", [alter_packages, sign_with_another_key],
                         ids=["altered-Packages", "InRelease-by-another-key"])
def test_apt_refuses_a_tampered_repository(tamper, native_deb, repository, new_debian, another_key):
    """After installing from the repository, the repository changes under
    the user: apt's update, with its lists cleared (else it keeps the good
    copies it has), fails, says why, and leaves idfield from it unknown."""
    run_lines = apt_system(new_debian, repository)
    installed = run_lines(*readme("apt", "block"))
    assert installed.returncode == 0, f"the README's apt block: {installed.stdout[-600:]}{installed.stderr[-600:]}"
    said = tamper(repository, another_key)
    lists = new_debian.root / "var/lib/apt/lists"
    shutil.rmtree(lists)
    (lists / "partial").mkdir(parents=True)
    update = readme("apt", "update")
    result = run_lines(*update)
    policy = new_debian.run("apt-cache", "policy", "idfield").stdout
    refused = result.returncode != 0 and re.search(said, result.stdout + result.stderr)
    assert refused and repository.url not in policy, \
        f"{' | '.join(update)} after {tamper.__name__}: status {result.returncode}, expected an error saying " \
        f"{said!r}; apt-cache policy idfield:\n{policy}{result.stdout[-600:]}{result.stderr[-600:]}"


def test_apt_update_fails_on_a_foreign_signature_after_use(native_deb, release, repository, next_release,
                                                           new_debian, another_key):
    """On a system that has used the repository, whose lists hold its last
    good index: the next release is published, and its index signed by
    another key. The README's update exits non-zero, saying why, and
    idfield stays as it was (apt on its own would warn, keep the old index
    and exit 0)."""
    run_lines = apt_system(new_debian, repository)
    installed = run_lines(*readme("apt", "block"))
    assert installed.returncode == 0, f"the README's apt block: {installed.stdout[-600:]}{installed.stderr[-600:]}"
    added = repository.add(next_release)
    assert added.returncode == 0, f"tools/repo adding the next release: {added.stderr}"
    said = sign_with_another_key(repository, another_key)
    update = readme("apt", "update")
    result = run_lines(*update)
    assert result.returncode != 0 and said in result.stdout + result.stderr, \
        f"{' | '.join(update)} with an index signed by another key: status {result.returncode}, expected an " \
        f"error saying {said}: {result.stdout[-600:]}{result.stderr[-600:]}"
    assert apt_installed(new_debian) == f"{release.version} installed", \
        f"after the refused update idfield is {apt_installed(new_debian)!r}, not {release.version}"


def test_apt_pin_keeps_other_packages_out(native_deb, release, repository, new_debian, tmp_path):
    """apt-cache policy shows the repository below 0 and idfield from it at
    500. A newer version of a package the system has, and a package it does
    not have, placed in the repository: the README's update leaves the one
    as it was, and apt installs neither."""
    run_lines = apt_system(new_debian, repository)
    installed = run_lines(*readme("apt", "block"))
    assert installed.returncode == 0, f"the README's apt block: {installed.stdout[-600:]}{installed.stderr[-600:]}"
    policy = new_debian.run("apt-cache", "policy").stdout
    assert re.search(rf"^ *-1 {re.escape(repository.url)}/deb stable/main", policy, re.M), \
        f"apt-cache policy does not show the repository at -1:\n{policy}"
    pinned = new_debian.run("apt-cache", "policy", "idfield").stdout
    assert re.search(rf"^ \*\*\* {re.escape(release.version)} 500$", pinned, re.M), \
        f"apt-cache policy idfield does not show it at 500:\n{pinned}"
    keyring = new_debian.run("apt-cache", "policy", "idfield-archive-keyring").stdout
    assert re.search(r"^ \*\*\* 1 500$", keyring, re.M), \
        f"apt-cache policy idfield-archive-keyring does not show it installed from the repository at 500:\n{keyring}"

    strangers = tmp_path / "strangers"
    strangers.mkdir()
    system_has = new_debian.run("dpkg-query", "-W", "-f", "${Version}", "base-files").stdout
    debian_package(strangers, "base-files", "99.0.0")
    debian_package(strangers, "not-idfield", "99.0.0")
    releases.signed_release(strangers, "99.0.0", release.epoch)
    added = repository.add(strangers)
    assert added.returncode == 0, f"tools/repo adding two other packages: {added.stderr}"
    updated = run_lines(*readme("apt", "update"))
    now_has = new_debian.run("dpkg-query", "-W", "-f", "${Version}", "base-files").stdout
    assert updated.returncode == 0 and now_has == system_has, \
        f"{' | '.join(readme('apt', 'update'))}: status {updated.returncode}; base-files {now_has}, " \
        f"was {system_has}: {updated.stdout[-600:]}{updated.stderr[-600:]}"
    stranger = new_debian.run("apt", "install", "not-idfield")
    assert stranger.returncode != 0 and not (new_debian.root / "var/lib/dpkg/info/not-idfield.list").exists(), \
        f"apt install not-idfield installs it from the repository: {stranger.stdout[-600:]}"


def test_apt_sees_no_deb_planted_in_the_repository(native_deb, release, repository, new_debian, tmp_path):
    """A newer idfield .deb dropped into the pool by whoever holds the
    server, outside every signed release, as REPO is fetched back from it:
    the next publish refuses, naming it, and after the README's update apt
    (the keyring package's sources and pin) has no candidate but the
    release's own."""
    run_lines = apt_system(new_debian, repository)
    installed = run_lines(*readme("apt", "block"))
    assert installed.returncode == 0, f"the README's apt block: {installed.stdout[-600:]}{installed.stderr[-600:]}"
    planted = releases.newer_deb(native_deb.path, version_numbers.next_version(release.version), tmp_path)
    shutil.copyfile(planted, repository.folder / "deb/pool/main" / planted.name)
    republished = repository.add(None)
    assert republished.returncode == 1 and f"{planted.name} is a file no kept, signed release lists" in \
        republished.stderr, f"tools/repo with {planted.name} planted: status {republished.returncode}: " \
        f"{republished.stderr}"
    updated = run_lines(*readme("apt", "update"))
    policy = new_debian.run("apt-cache", "policy", "idfield").stdout
    assert updated.returncode == 0 and re.search(rf"^ +Candidate: {re.escape(release.version)}$", policy, re.M), \
        f"after {planted.name} was planted, apt-cache policy idfield:\n{policy}{updated.stderr[-600:]}"


@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_readme_install_upgrade_go_back(manager, native_rpm, release, repository, next_release, tmp_path):
    """The README's block for the manager installs the release from the
    repository on a scratch root; after tools/repo adds the next release,
    the README's update brings it; the README's command goes back."""
    root = tmp_path / f"{manager}-root"
    arch = native_rpm.row["rpm"]
    for lines, expected, label in readme_life(manager, release, repository, next_release):
        result, command = run_rpm_lines(rpm_lines(root, repository, lines))
        query = run("rpm", "--root", str(root), "-q", "idfield", text=True, env=artifacts.RPM_ENV).stdout.split()
        assert result.returncode == 0 and query == [f"idfield-{expected}-1.{arch}"], \
            f"{command} {label}: status {result.returncode}, installed {query}, not idfield {expected}: " \
            f"{result.stdout[-600:]}{result.stderr[-600:]}"
        failures = artifacts.case_failures([str(root / "usr/bin/idfield")])
        assert not failures, f"after {command}:\n" + "\n".join(failures)


def alter_repomd(repository, another_key):
    """repomd.xml changed, its signature left as it was."""
    repomd = repository.folder / "rpm/repodata/repomd.xml"
    repomd.write_text(re.sub(r"<revision>[0-9]+</revision>", "<revision>1</revision>", repomd.read_text()))


def sign_repomd_with_another_key(repository, another_key):
    """repomd.xml.asc made again, by a key that is not the repository's."""
    repodata = repository.folder / "rpm/repodata"
    run("gpg", "--batch", "--yes", "--armor", "--detach-sign", "--output", str(repodata / "repomd.xml.asc"),
        str(repodata / "repomd.xml"), env={"GNUPGHOME": str(another_key.parent)}, check=True)


@pytest.mark.parametrize("tamper", [alter_repomd, sign_repomd_with_another_key],
                         ids=["altered-repomd", "repomd-by-another-key"])
@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_refuses_a_tampered_repomd(manager, tamper, native_rpm, release, repository, next_release,
                                       another_key, tmp_path):
    """After installing from the repository, the next release is published
    and its repomd.xml changed under the user, or signed by another key: the
    README's update fails with a non-zero status, and idfield stays as it
    was."""
    root = tmp_path / f"{manager}-root"
    installed, command = run_rpm_lines(rpm_lines(root, repository, readme(manager, "block")))
    assert installed.returncode == 0, f"{command}: {installed.stdout[-600:]}{installed.stderr[-600:]}"
    added = repository.add(next_release)
    assert added.returncode == 0, f"tools/repo adding the next release: {added.stderr}"
    tamper(repository, another_key)
    result, command = run_rpm_lines(rpm_lines(root, repository, readme(manager, "update")))
    query = run("rpm", "--root", str(root), "-q", "idfield", text=True, env=artifacts.RPM_ENV).stdout.split()
    assert result.returncode != 0 and query == [f"idfield-{release.version}-1.{native_rpm.row['rpm']}"], \
        f"{command} after {tamper.__name__}: status {result.returncode}, installed {query}: " \
        f"{result.stdout[-600:]}{result.stderr[-600:]}"


@pytest.mark.parametrize("verifier", ["gpgv", "sqv"])
def test_indexes_signed_by_the_release_key(verifier, repository, release, openpgp_key, another_key, tmp_path):
    """The signatures of the indexes: Release.gpg and repomd.xml.asc by
    gpgv and sqv (InRelease, signed inline, by gpgv: Debian 12's sqv reads
    detached signatures only), with the release key, and not with another;
    the key files at the root are the release key, binary and armoured, and
    the keyring package holds it, with apt's entry for the repository."""
    folder = repository.folder
    suite = folder / "deb/dists/stable"
    signed = [(suite / "Release.gpg", suite / "Release"), (folder / "rpm/repodata/repomd.xml.asc",
                                                          folder / "rpm/repodata/repomd.xml")]
    for keyring, good in ((openpgp_key, True), (another_key, False)):
        for signature, data in signed:
            result = run(verifier, "--keyring", str(keyring), str(signature), str(data), text=True)
            assert (result.returncode == 0) == good, \
                f"{verifier} --keyring {keyring.name} {signature.name}: status {result.returncode}: {result.stderr}"
        if verifier == "gpgv":
            inline = run("gpgv", "--keyring", str(keyring), "--output", "-", str(suite / "InRelease"))
            assert (inline.returncode == 0) == good and (not good or inline.stdout == (suite / "Release").read_bytes()), \
                f"gpgv --keyring {keyring.name} InRelease: status {inline.returncode}: {inline.stderr.decode()}"
    assert (folder / "idfield-archive-keyring.pgp").read_bytes() == openpgp_key.read_bytes(), \
        "idfield-archive-keyring.pgp is not the release key, binary"
    # The README's way to see the fingerprint before importing the key.
    shown = run("bash", "-c", f"curl -fsSL {repository.url}/idfield-archive-keyring.asc | gpg --show-keys", text=True)
    assert release.openpgp_key in shown.stdout.replace(" ", ""), \
        f"curl ... | gpg --show-keys does not print the fingerprint {release.openpgp_key}: {shown.stdout}"
    armoured = run("gpg", "--batch", "--dearmor", input=(folder / "idfield-archive-keyring.asc").read_bytes()).stdout
    assert armoured == openpgp_key.read_bytes(), "idfield-archive-keyring.asc is not the release key, armoured"
    # The keyring package the README installs: the newest of the pool, the
    # key where apt's entry, a conffile, says it is.
    (packaged,) = (folder / "deb/pool/main").glob("idfield-archive-keyring_*_all.deb")
    assert (folder / "idfield-archive-keyring.deb").read_bytes() == packaged.read_bytes()
    unpacked = tmp_path / "keyring"
    run("dpkg-deb", "--raw-extract", str(packaged), str(unpacked), check=True)
    assert (unpacked / "usr/share/keyrings/idfield-archive-keyring.pgp").read_bytes() == openpgp_key.read_bytes(), \
        f"{packaged.name} does not hold the release key"
    sources = (unpacked / "etc/apt/sources.list.d/idfield.sources").read_text()
    assert "Signed-By: /usr/share/keyrings/idfield-archive-keyring.pgp\n" in sources and \
        f"URIs: {repository.url}/deb\n" in sources, f"{packaged.name}'s idfield.sources:\n{sources}"
    conffiles = (unpacked / "DEBIAN/conffiles").read_text().split()
    assert conffiles == ["/etc/apt/sources.list.d/idfield.sources", "/etc/apt/preferences.d/idfield.pref"], \
        f"{packaged.name}'s conffiles: {conffiles}"


@pytest.mark.parametrize("fault", ["changed-package", "SHA256SUMS-by-another-key"])
def test_tools_repo_refuses_to_publish(fault, repository, release, another_key, tmp_path):
    """tools/repo stops, changing nothing in the repository, when a release
    would change a package it published (a published version never
    changes), and when the release's SHA256SUMS is not signed by the key."""
    dist = tmp_path / "faulty-release"
    if fault == "changed-package":
        # The same name, one byte more.
        dist.mkdir()
        deb = native(release, "deb")
        (dist / deb.name).write_bytes(deb.path.read_bytes() + b"\n")
        releases.signed_release(dist, release.version, release.epoch)
        said = "with other bytes"
    else:
        shutil.copytree(release.dist, dist)
        shutil.copy(artifacts.build_state.path_of(release.dist), artifacts.build_state.path_of(dist))
        run("gpg", "--batch", "--yes", "--armor", "--detach-sign", "--output", str(dist / "SHA256SUMS.asc"),
            str(dist / "SHA256SUMS"), env={"GNUPGHOME": str(another_key.parent)}, check=True)
        said = "is not a good signature"
    before = {p: p.read_bytes() for p in repository.folder.rglob("*") if p.is_file()}
    result = repository.add(dist)
    after = {p: p.read_bytes() for p in repository.folder.rglob("*") if p.is_file()}
    assert result.returncode != 0 and said in result.stderr and after == before, \
        f"tools/repo with {fault}: status {result.returncode}, repository changed: {after != before}: {result.stderr}"


def test_keyring_package_made_again_only_when_its_files_change(repository, next_release):
    """tools/repo adding a release with the same keys leaves the keyring
    package it published as it was, with no new version (the key tests,
    test_repository_keys.py, see it change with the keys)."""
    pool = repository.folder / "deb/pool/main"
    published = {p.name: p.read_bytes() for p in pool.glob("idfield-archive-keyring_*")}
    added = repository.add(next_release)
    assert added.returncode == 0, f"tools/repo adding the next release: {added.stderr}"
    now = {p.name: p.read_bytes() for p in pool.glob("idfield-archive-keyring_*")}
    assert list(published) == ["idfield-archive-keyring_1_all.deb"] and now == published, \
        f"the keyring packages were {sorted(published)}, and are {sorted(now)} after adding a release"
