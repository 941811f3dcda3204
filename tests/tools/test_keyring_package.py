"""The keyring package tools/repo makes, on a release of one small .deb
made here and keys made for the test: no tools/dist is needed. It holds
the keys named, apt's entry bound to them and the pin; a run with the same
keys makes no new version, and a run with another key makes the next."""
import subprocess
import time

import pytest
from debian.deb822 import Deb822

from test_release import ROOT

URL = "http://127.0.0.1:9/idfield"


def run(*command, env=None, cwd=None):
    return subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, check=True)


@pytest.fixture
def home(tmp_path):
    """A GnuPG home with two keys: what tools/repo reads, less the keys."""
    gnupg = tmp_path / "gnupg"
    gnupg.mkdir(mode=0o700)
    env = {"GNUPGHOME": str(gnupg), "PATH": "/usr/bin:/bin"}
    keys = []
    for name in ("first", "second"):
        run("gpg", "--batch", "--passphrase", "", "--quick-generate-key", f"{name} <{name}@example.invalid>",
            "rsa2048", "sign", "never", env=env)
        listing = run("gpg", "--batch", "--with-colons", "--list-keys", f"<{name}@example.invalid>", env=env).stdout
        keys.append(next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")))
    yield env, keys
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env)


def stand_in_release(folder, version, env, fingerprint):
    """A release of one .deb at VERSION in FOLDER, SHA256SUMS signed by the
    pipeline's own stages with the key FINGERPRINT in the environment ENV;
    dated now, as a signature may not be older than its key."""
    tree = folder.parent / f"{folder.name}-tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN/control").write_text(f"Package: idfield\nVersion: {version}\nArchitecture: amd64\n"
                                         "Maintainer: nobody <nobody@example.invalid>\nDescription: a stand-in\n")
    folder.mkdir()
    deb = f"idfield_{version}_amd64.deb"
    run("dpkg-deb", "--root-owner-group", "--build", str(tree), str(folder / deb))
    manifest = [str(ROOT / "tools" / "manifest"), str(folder)]
    run(*manifest, "start", version, "none", "modified", str(int(time.time())), fingerprint, "no")
    run(*manifest, "add", "deb", deb, "x86_64-linux-musl")
    for stage in (("describe",), ("checksums",), ("sign", "sums")):
        run(str(ROOT / "pipeline" / stage[0] / "run"), str(folder), *stage[1:], env=env)
    return folder


@pytest.fixture
def release(tmp_path, home):
    """A release of one .deb, SHA256SUMS signed by the first key, described
    by its manifest."""
    env, keys = home
    return stand_in_release(tmp_path / "dist", "9.9.9", env, keys[0])


def repo(env, repository, *keys_and_release, keys):
    return run("bash", str(ROOT / "tools" / "repo"), URL, str(repository), *keys_and_release,
               env={**env, "IDFIELD_GPG_KEY": " ".join(keys)})


def keyring(repository, tmp_path, name):
    """The newest keyring package, unpacked: its control fields and folder."""
    folder = tmp_path / name
    run("dpkg-deb", "--raw-extract", str(repository / "idfield-archive-keyring.deb"), str(folder))
    return Deb822((folder / "DEBIAN/control").read_text()), folder


def fingerprints(path, env):
    shown = run("gpg", "--batch", "--with-colons", "--show-keys", str(path), env=env).stdout
    return [line.split(":")[9] for line in shown.splitlines() if line.startswith("fpr:")]


def test_keyring_package(home, release, tmp_path):
    env, keys = home
    repository = tmp_path / "repo"
    repo(env, repository, str(release), keys=[keys[0]])
    control, folder = keyring(repository, tmp_path, "one")
    assert control["Package"] == "idfield-archive-keyring" and control["Version"] == "1"
    assert fingerprints(folder / "usr/share/keyrings/idfield-archive-keyring.pgp", env) == [keys[0]]
    sources = Deb822((folder / "etc/apt/sources.list.d/idfield.sources").read_text())
    assert dict(sources) == {"Types": "deb", "URIs": f"{URL}/deb", "Suites": "stable", "Components": "main",
                             "Signed-By": "/usr/share/keyrings/idfield-archive-keyring.pgp"}
    pins = [dict(Deb822(stanza)) for stanza in (folder / "etc/apt/preferences.d/idfield.pref").read_text()
            .split("\n\n")]
    assert [(p["Package"], p["Pin"], p["Pin-Priority"]) for p in pins] == \
        [("idfield idfield-archive-keyring", 'origin "127.0.0.1"', "500"), ("*", 'origin "127.0.0.1"', "-1")]
    assert (folder / "DEBIAN/conffiles").read_text().split() == \
        ["/etc/apt/sources.list.d/idfield.sources", "/etc/apt/preferences.d/idfield.pref"]

    repo(env, repository, keys=[keys[0]])
    assert keyring(repository, tmp_path, "same")[0]["Version"] == "1", "the same keys made a new keyring package"
    repo(env, repository, keys=[keys[1], keys[0]])
    control, folder = keyring(repository, tmp_path, "two")
    assert control["Version"] == "2"
    assert sorted(fingerprints(folder / "usr/share/keyrings/idfield-archive-keyring.pgp", env)) == sorted(keys)


def test_a_key_with_an_encryption_subkey(home, tmp_path):
    """A release key with an encryption subkey can sign (the start stage
    takes it): its release publishes, and what users are given of it, the
    key beside the release and the keyring, is its primary key alone, as
    the sign stage exports it."""
    env, keys = home
    run("gpg", "--batch", "--passphrase", "", "--quick-add-key", keys[0], "rsa2048", "encr", "never", env=env)
    release = stand_in_release(tmp_path / "dist", "9.9.9", env, keys[0])
    repository = tmp_path / "repo"
    repo(env, repository, str(release), keys=[keys[0]])
    published = repository / "releases/9.9.9/idfield-signing-key.asc"
    assert published.read_bytes() == (release / "idfield-signing-key.asc").read_bytes()
    for path in (published, repository / "idfield-archive-keyring.pgp"):
        assert fingerprints(path, env) == [keys[0]], f"{path.name} holds a subkey"
