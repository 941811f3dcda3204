"""The keyring package tools/repo makes, on a release of one small .deb
made here and keys made for the test: no tools/dist is needed. It holds
the keys named, apt's entry bound to them and the pin; a run with the same
keys makes no new version, and a run with another key makes the next."""
from functools import partial

import pytest
from debian.deb822 import Deb822

import support
from support import ROOT
from support.openpgp_keys import Keys
from support.stand_in import URL, stand_in_release


# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


@pytest.fixture
def home(tmp_path):
    """A GnuPG home with two keys: what tools/repo reads, less the keys."""
    made = Keys()
    yield {"GNUPGHOME": str(made.home), "PATH": "/usr/bin:/bin"}, [made.make(name).fingerprint
                                                                  for name in ("first", "second")]
    made.close()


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
