"""What the release checks share, as fixtures.

A test asks for the artifacts it checks with an argument named for them
(ARGUMENTS below: tarball, zip_archive, deb, rpm, msi, sbom, sums, or a
selection such as binary_artifact): it runs once for each such file the
release must hold, and the file's name is its id. The files come from the
rows of config/targets and the fixed kinds (artifacts.expected_artifacts),
not from what tools/dist made: a file it did not make fails each test of
it, by name, and a new row is new tests with no new code.
Everything a test compares against is read by a fixture from the artifacts
or the builds themselves, so any test passes or fails alone.
"""
import contextlib
import fcntl
import functools
import os
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest
from debian.deb822 import PkgRelation

from support import artifacts
from support import containers
from support import dead_keys
from support import nobody
from support import served
from support import version_numbers
from support import windows
from support.artifacts import BINARY_KINDS, LISTED_KINDS, ROOT, run
from support.openpgp_keys import Keys

# The arguments that stand for artifacts: a test that takes one runs once
# for each file of the release it selects.
ARGUMENTS = {
    "tarball": lambda a, r: a.kind == "tarball",
    "zip_archive": lambda a, r: a.kind == "zip",
    "deb": lambda a, r: a.kind == "deb",
    "rpm": lambda a, r: a.kind == "rpm",
    "msi": lambda a, r: a.kind == "msi",
    "sbom": lambda a, r: a.kind == "sbom",
    "sums": lambda a, r: a.kind == "sums",
    "release_manifest_file": lambda a, r: a.kind == "manifest",
    "sums_signature": lambda a, r: a.kind == "sums_signature",
    "signing_key": lambda a, r: a.kind == "signing_key",
    # Every file SHA256SUMS lists.
    "artifact": lambda a, r: a.kind in LISTED_KINDS,
    # Every file the SBOM describes with the one binary it holds: all it
    # lists but the SBOM, the layout and the manifest, which describe the
    # others, and the image, which holds the Linux tarballs' binaries.
    "described": lambda a, r: a.kind in LISTED_KINDS - {"sbom", "layout", "manifest", "image"},
    "image": lambda a, r: a.kind == "image",
    # Every file that holds idfield's binary.
    "binary_artifact": lambda a, r: a.kind in BINARY_KINDS,
    # Those whose binary has a row in the hardening table: not the MSI,
    # which holds the ZIP's exe.
    "hardened": lambda a, r: a.kind in BINARY_KINDS - {"msi"},
    # Of SHA256SUMS and the files it lists, those a signature changes (but
    # the layout, which an unsigned build has none of), and those it leaves
    # as an unsigned build has them.
    "signed_file": lambda a, r: a.kind in r.signed_kinds - {"layout"},
    "unsigned_file": lambda a, r: a.kind in (LISTED_KINDS | {"sums"}) - r.signed_kinds,
    # What carries an Authenticode signature: the ZIP's exe, the MSI.
    "windows_signed": lambda a, r: a.kind in ("zip", "msi"),
    # What is a signature or carries its own: SHA256SUMS.asc, each RPM,
    # the ZIP's exe and the MSI.
    "signature_of": lambda a, r: a.kind in ("sums_signature", "rpm", "zip", "msi"),
    # Each archive whose members are checked: tarballs, ZIPs, .debs, RPMs.
    "archive": lambda a, r: a.kind in ("tarball", "zip", "deb", "rpm"),
    # A tarball or RPM whose binary the build machine runs as it is.
    "native_unix_install": lambda a, r: a.kind in ("tarball", "rpm") and artifacts.runs_here(a),
    # The tarball the build machine runs as it is.
    "native_tarball": lambda a, r: a.kind == "tarball" and artifacts.runs_here(a),
    # The RPM the build machine runs as it is.
    "native_rpm": lambda a, r: a.kind == "rpm" and artifacts.runs_here(a),
    # The .deb the build machine installs.
    "native_deb": lambda a, r: a.kind == "deb" and artifacts.runs_here(a),
}
# Why a test of a signature has no file to check.
NOT_SIGNED = ("the release is not signed with OpenPGP: IDFIELD_GPG_KEY is not set (tests/run-all signs with "
              "throwaway keys, made by tests/release/throwaway-keys)")


def pytest_addoption(parser):
    group = parser.getgroup("idfield release")
    group.addoption("--release-dir", default=str(ROOT / "build" / "dist"), metavar="DIR",
                    help="the release folder to check, its manifest DIR.json beside it (default: build/dist, "
                         "where tools/dist writes)")
    group.addoption("--rebuilt", metavar="DIR",
                    help="a rebuild made by tests/release/rebuild DIR, for test_reproducible.py to compare and "
                         "test_provenance.py to run tools/rebuild in; without it they make their own")


class Release:
    """The release being checked: its folder, and what its manifest says of
    it: version, time stamp, signer. Its files are those it must hold
    (artifacts.expected_artifacts), whether or not tools/dist made them."""

    def __init__(self, dist):
        self.dist = Path(dist).resolve()
        self.manifest = artifacts.build_state.read(self.dist)
        self.version = self.manifest["version"]
        self.epoch = self.manifest["source_date_epoch"]
        # The fingerprint of the OpenPGP key that signed it, or None.
        self.openpgp_key = self.manifest["signed"]["openpgp"]
        self.authenticode = self.manifest["signed"]["authenticode"]
        self.artifacts = artifacts.expected_artifacts(self.dist, self.version, bool(self.openpgp_key))
        # The kinds of file a signature changes: an RPM by its own, the ZIP
        # and the MSI by the exe's, and what lists their checksums; the
        # layout is a signed release's alone.
        self.signed_kinds = ({"rpm", "layout"} if self.openpgp_key else set()) | \
            ({"zip", "msi"} if self.authenticode else set())
        if self.signed_kinds:
            self.signed_kinds |= {"sbom", "manifest", "sums"}

    def of_kind(self, kind):
        return [a for a in self.artifacts if a.kind == kind]


@functools.lru_cache(maxsize=None)
def _release(dist):
    return Release(dist)


@pytest.fixture(scope="session")
def release(request):
    return _release(request.config.getoption("release_dir"))


def pytest_generate_tests(metafunc):
    """Parametrizes each argument named for a kind of artifact over the
    release's files of that kind, with the file name as the id. A test
    that also takes "case" runs for each case its module's CASES_BY_KIND
    gives the file's kind (a table of cases by kind of file), the case's
    words after the file's name in the id."""
    release = _release(metafunc.config.getoption("release_dir"))
    cases = getattr(metafunc.module, "CASES_BY_KIND", None) if "case" in metafunc.fixturenames else None
    for argument, selects in ARGUMENTS.items():
        if argument in metafunc.fixturenames:
            selected = [a for a in release.artifacts if selects(a, release)]
            if cases is not None:
                metafunc.parametrize((argument, "case"), [pytest.param(a, case, id="-".join([a.name, *case]))
                                                          for a in selected for case in cases[a.kind]],
                                     scope="module")
                continue
            if not selected and argument in ("sums_signature", "signing_key", "signed_file"):
                selected = [pytest.param(None, id="not-signed", marks=pytest.mark.skip(reason=NOT_SIGNED))]
            metafunc.parametrize(argument, selected, ids=str, scope="module")


def pytest_runtest_setup(item):
    """A test of a file the release must hold but does not fails at once,
    naming the file, before any fixture opens it."""
    callspec = getattr(item, "callspec", None)
    for argument in ARGUMENTS:
        artifact = callspec.params.get(argument) if callspec else None
        if artifact is not None and not artifact.path.is_file():
            pytest.fail(f"the release lacks {artifact.name}: no {artifact.path} (bash tools/dist makes the release; "
                        f"or give --release-dir DIR)", pytrace=False)


@pytest.fixture(scope="session")
def build_info():
    """build_info(PRESET or FOLDER): a build's description of itself."""
    return functools.lru_cache(maxsize=None)(
        lambda build: artifacts.build_info(build if os.path.isabs(str(build)) else ROOT / "build" / build))


@pytest.fixture(scope="session")
def build_of(build_info):
    """build_of(ARTIFACT): the build info of the build its binary came
    from: its target's preset, or for a .deb dpkg-buildpackage's build."""
    def find(artifact):
        if artifact.kind == "deb":
            triplet = run("dpkg-architecture", "-a", artifact.row["deb"], "-qDEB_HOST_MULTIARCH", text=True,
                          check=True).stdout.strip()
            return build_info(ROOT / "build" / "deb" / "idfield" / f"obj-{triplet}")
        return build_info(artifact.row["preset"])
    return find


@pytest.fixture(scope="session")
def opened(tmp_path_factory):
    """opened(ARTIFACT): the folder a tarball, ZIP or .deb unpacks into and
    its members; an RPM's payload; the files an MSI installs. Each artifact
    is opened once per test process."""
    @functools.lru_cache(maxsize=None)
    def open_once(artifact):
        into = tmp_path_factory.mktemp(artifact.name)
        if artifact.kind == "rpm":
            artifacts.unpack_rpm(artifact.path, into)
            return into, artifacts.rpm_members(artifact.path)
        if artifact.kind == "msi":
            return artifacts.unpack_msi(artifact.path, into), None
        return into, artifacts.unpack(artifact, into)
    return open_once


@pytest.fixture(scope="session")
def tested_stripped(tmp_path_factory, build_info):
    """tested_stripped(PRESET): the bytes of the preset's tested executable,
    stripped as tools/dist installs it."""
    @functools.lru_cache(maxsize=None)
    def strip(preset):
        info = build_info(preset)
        stripped = tmp_path_factory.mktemp("stripped") / "idfield"
        run(info["strip"], "-o", str(stripped), info["executable"], check=True)
        return stripped.read_bytes()
    return strip


@pytest.fixture(scope="session")
def found_in(opened):
    """found_in(ARTIFACT): what an artifact holds, read off the artifact
    itself: its binary, the packages its notices name, and what the binary
    needs at run time (a .deb's Depends, the exe's DLLs)."""
    @functools.lru_cache(maxsize=None)
    def read(artifact):
        folder, _ = opened(artifact)
        needs = []
        if artifact.kind in ("tarball", "zip"):
            folder = folder / artifact.name.removesuffix("." + artifact.row["archive"])
        if artifact.kind == "deb":
            binary = folder / "usr/bin/idfield"
            notices = run("zcat", str(folder / "usr/share/doc/idfield/THIRD-PARTY-NOTICES.gz"), text=True,
                          check=True).stdout
            depends = run("dpkg-deb", "--field", str(artifact.path), "Depends", text=True, check=True).stdout
            needs = [alternatives[0]["name"] for alternatives in PkgRelation.parse_relations(depends)]
        elif artifact.kind in ("zip", "msi"):
            binary = folder / "idfield.exe"
            notices = (folder / "THIRD-PARTY-NOTICES").read_text()
            needs = windows.dll_imports(binary)
        else:
            prefix = folder / "usr" if artifact.kind == "rpm" else folder
            binary = prefix / "bin/idfield"
            notices = (prefix / "share/doc/idfield/THIRD-PARTY-NOTICES").read_text()
        return Found(binary, artifacts.sha256(binary), set(artifacts.notice_packages(notices)), needs, notices)
    return read


@dataclass
class Found:
    """What an artifact holds: its binary (where it was unpacked), the
    binary's SHA-256, the packages its notices name, the binary's run-time
    needs and the notices' text."""
    binary: Path
    digest: str
    notices: set
    needs: list
    notices_text: str


@contextlib.contextmanager
def wine_session(emulator, prefix):
    """Wine's server and services in a new PREFIX for the duration
    (tests/windows/wine-session); yields the command that runs a Windows
    program there: the build's emulator, with WINEPREFIX set for it alone."""
    session = str(ROOT / "tests" / "windows" / "wine-session")
    run("bash", session, "start", str(prefix), *emulator, check=True)
    try:
        yield ["env", f"WINEPREFIX={prefix}", *emulator]
    finally:
        run("bash", session, "stop", str(prefix), *emulator)


@pytest.fixture(scope="session")
def windows_build(release):
    """The preset of the target whose archive is a ZIP."""
    (row,) = [a.row for a in release.of_kind("zip")]
    return row["preset"]


@pytest.fixture(scope="session")
def wine(tmp_path_factory, build_info, windows_build):
    """A Wine prefix shared by the tests that only run the exe: the command
    that runs a Windows program in it."""
    with wine_session(build_info(windows_build)["emulator"], tmp_path_factory.mktemp("wineprefix")) as command:
        yield command


@pytest.fixture
def new_wine(tmp_path, build_info, windows_build):
    """A Wine prefix of the test's own, new: the command that runs a Windows
    program in it, and the prefix."""
    prefix = tmp_path / "wineprefix"
    with wine_session(build_info(windows_build)["emulator"], prefix) as command:
        yield command, prefix


@pytest.fixture(scope="session")
def debian_tarballs():
    """debian_tarballs(CODENAME): a tarball of a brand-new minimal Debian
    system of that release, or of this machine's with none
    (tests/release/debian-system), to unpack a copy of per test."""
    @functools.lru_cache(maxsize=None)
    def make(codename=None):
        made = run("bash", str(ROOT / "tests" / "release" / "debian-system"), *([codename] if codename else []),
                   text=True)
        assert made.returncode == 0, f"tests/release/debian-system could not make a Debian system: {made.stderr}"
        return Path(made.stdout.strip())
    return make


@pytest.fixture(scope="session")
def debian_copy(debian_tarballs):
    """debian_copy(FOLDER, CODENAME): a brand-new Debian system in FOLDER,
    made now, of the release CODENAME or this machine's."""
    def make(root, codename=None):
        assert os.geteuid() == 0, "needs root, to chroot into the new Debian system"
        root.mkdir()
        run("tar", "-xf", str(debian_tarballs(codename)), "-C", str(root), check=True)
        return DebianSystem(root)
    return make


@pytest.fixture
def new_debian(tmp_path, debian_copy):
    """A brand-new Debian system of the test's own, of this machine's
    release."""
    return debian_copy(tmp_path / "debian")


@dataclass
class DebianSystem:
    """A Debian system in the folder root: run(COMMAND...) runs a command
    chrooted into it, in /root, and returns what it did, as text."""
    root: Path

    def run(self, *command):
        return run("chroot", str(self.root), "/usr/bin/env", "-C", "/root", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                   *command, text=True)


@pytest.fixture(scope="session")
def openpgp_key(release, tmp_path_factory):
    """The OpenPGP key the release is signed with, exported from the GnuPG
    home: a keyring file (the public key, binary, as gpgv and sqv read
    it), with the armoured export (as rpm --import reads it) beside it,
    named as the keyring with .asc."""
    if not release.openpgp_key:
        pytest.skip(NOT_SIGNED)
    folder = tmp_path_factory.mktemp("openpgp")
    for name, armour in (("key.pgp", []), ("key.pgp.asc", ["--armor"])):
        exported = run("gpg", "--batch", *armour, "--export", release.openpgp_key)
        assert exported.stdout, f"gpg exports no key {release.openpgp_key}: {exported.stderr.decode()}"
        (folder / name).write_bytes(exported.stdout)
    return folder / "key.pgp"


@pytest.fixture(scope="session")
def another_key():
    """A keyring of an OpenPGP key that did not sign the release, and the
    GnuPG home that holds its secret part."""
    keys = Keys()
    yield keys.export(keys.home / "another.pgp", keys.make("else"))
    keys.close()


@pytest.fixture(scope="session")
def authenticode_ca(release):
    """The certificates an Authenticode signature of the release is checked
    against: the test CA that tests/release/throwaway-keys made
    (IDFIELD_TEST_CA), or the system's."""
    if not release.authenticode:
        pytest.skip("the exe and the MSI are not signed: IDFIELD_AUTHENTICODE_PFX is not set (tests/run-all signs "
                    "with throwaway keys, made by tests/release/throwaway-keys)")
    return os.environ.get("IDFIELD_TEST_CA") or "/etc/ssl/certs/ca-certificates.crt"


@pytest.fixture(scope="session")
def made_once(tmp_path_factory, worker_id):
    """made_once(NAME, MAKE): a folder that MAKE(FOLDER) fills once for the
    whole run, however many test processes ask for it (pytest-xdist's
    workers share their base folder's parent): the first to ask makes it,
    the others wait for it and use it."""
    shared = tmp_path_factory.getbasetemp()
    if worker_id != "master":
        shared = shared.parent

    def once(name, make):
        folder = shared / name
        with open(shared / f"{name}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (shared / f"{name}.made").exists():
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir()
                make(folder)
                (shared / f"{name}.made").touch()
        return folder
    return once


@pytest.fixture(scope="session")
def readme_command():
    """readme_command(BLOCK, WORD...): the words, after sudo, of the line of
    the README's block labelled BLOCK that starts with those words; the test
    fails, saying so, when there is none."""
    def find(block, *start):
        words = artifacts.readme_command(block, *start)
        if words is None:
            pytest.fail(f"README.md's block <!-- {block} --> has no command {' '.join(start)} ...", pytrace=False)
        return words
    return find


@pytest.fixture
def versions(release):
    """The release's version and the three after it, for the repository's
    tests that publish one release after another."""
    found = [release.version]
    for _ in range(3):
        found.append(version_numbers.next_version(found[-1]))
    return found


def rebuild(folder):
    made = run("bash", str(ROOT / "tests" / "release" / "rebuild"), str(folder), text=True)
    assert made.returncode == 0, f"tests/release/rebuild failed:\n{made.stdout}{made.stderr}"


@pytest.fixture(scope="session")
def rebuilt(request, made_once):
    """The release folder of the rebuild from a clone (tests/release/rebuild),
    for test_reproducible.py and test_provenance.py: --rebuilt DIR's, or
    one made here, once. It is a link into the clone: ../.. of where it
    points is the clone."""
    folder = request.config.getoption("rebuilt") or made_once("rebuild", rebuild)
    dist = Path(folder) / "dist"
    if not dist.is_dir():
        pytest.fail(f"no rebuild in {folder}: tests/release/rebuild {folder} makes one", pytrace=False)
    return dist


@pytest.fixture(scope="module")
def published(release, openpgp_key, tmp_path_factory):
    """A repository that tools/repo made of the signed release, served, for
    the tests of one module that only read it."""
    repository = served.Repository(tmp_path_factory.mktemp("published") / "repo")
    added = repository.add(release.dist)
    assert added.returncode == 0, f"tools/repo {repository.url} REPO {release.dist}: {added.stderr}"
    yield repository
    repository.stop()


@pytest.fixture(scope="session")
def dead_keys_repository(release, openpgp_key, tmp_path_factory):
    """A repository whose keyring holds a revoked and an expired key beside
    the living one, served, with a thief's signatures by them
    (dead_keys.DeadKeys), made once per test process: it waits for a key
    to expire."""
    (native,) = [a for a in release.of_kind("tarball") if artifacts.runs_here(a)]
    scenario = dead_keys.DeadKeys(tmp_path_factory.mktemp("dead-keys"), native, release.version)
    yield scenario
    scenario.stop()


@pytest.fixture
def user():
    made = nobody.User()
    yield made
    made.remove()


@pytest.fixture(scope="session")
def image_registry(release, tmp_path_factory):
    """A registry on 127.0.0.1 holding the release's image, every platform,
    as idfield:VERSION and idfield:latest, as docs/publish.md pushes it:
    the image's name there."""
    (image,) = release.of_kind("image")
    registry = containers.Registry(tmp_path_factory.mktemp("registry") / "registry")
    try:
        registry.push(f"oci-archive:{image.path}", f"idfield:{release.version}")
        registry.push(f"docker://{registry.host}/idfield:{release.version}", "idfield:latest")
        yield registry, f"{registry.host}/idfield"
    finally:
        registry.stop()


@pytest.fixture(scope="session")
def podman(image_registry, tmp_path_factory):
    """podman, trusting the image registry over plain http."""
    client = containers.Podman(tmp_path_factory.mktemp("podman") / "podman", image_registry[0].host)
    yield client
    client.stop()


@pytest.fixture(scope="session")
def docker():
    """A dockerd of the run's own, and the client that talks to it."""
    # At a short path: a unix socket's may not pass 107 bytes.
    folder = Path(tempfile.mkdtemp(prefix="docker-", dir="/tmp"))
    client = containers.Docker(folder / "docker")
    yield client
    client.stop()
    shutil.rmtree(folder)
