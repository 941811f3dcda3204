"""The package repository over the life of its keys, in real time: keys
made for each test that expire LIFETIME seconds after they are made (a
faked clock does not reach apt's verifier), releases published by
tools/repo before and after that, and the README's setup and update blocks
run as a user runs them: apt in a brand-new Debian system, dnf and zypper
on scratch roots, which answer yes where a person would be asked to trust
a key (-y, --gpg-auto-import-keys).

- An extended key: the keyring package brings apt the extension, so
  releases keep arriving after the first expiry date. dnf and zypper keep
  the copy of a key they have, whatever the served file says: what each
  then does is shown here, and is why the repository moves to a new key
  rather than extending one (docs/maintaining.md, Package repository).
- A move to a new key: both keys carried and both signing, then the new
  one alone once the old has expired; releases signed by the new key keep
  arriving with every manager.

Each release is the build machine's package at successive versions,
signed by the key the step names. Without an OpenPGP key for the release
these tests skip, as tools/repo publishes signed releases only.
"""
import shutil
import time
from dataclasses import dataclass

import pytest

import artifacts
from artifacts import Repository, run
from test_repository import apt_installed, apt_system, native, readme, rpm_lines, run_rpm_lines

# Long enough for a setup and an update to run before the first expiry.
LIFETIME = 45


@dataclass
class Key:
    fingerprint: str
    expires: int


class Keys:
    """A GnuPG home of the test's own, for keys made now."""

    def __init__(self, home):
        home.mkdir(mode=0o700)
        self.home = home

    def gpg(self, *args):
        return run("gpg", "--batch", "--quiet", *args, env={"GNUPGHOME": str(self.home)}, text=True, check=True)

    def make(self, name, lifetime=None):
        """A new signing key that expires LIFETIME seconds from now, or
        never."""
        self.gpg("--passphrase", "", "--quick-generate-key", f"{name} <{name}@example.invalid>", "rsa2048", "sign",
                 f"seconds={lifetime}" if lifetime else "never")
        return self.read(f"<{name}@example.invalid>")

    def read(self, who):
        listing = self.gpg("--with-colons", "--list-secret-keys", who).stdout.splitlines()
        sec = next(line.split(":") for line in listing if line.startswith("sec:"))
        fingerprint = next(line.split(":")[9] for line in listing if line.startswith("fpr:"))
        return Key(fingerprint, int(sec[6] or 0))

    def extend(self, key, lifetime):
        """The key's expiry moved to LIFETIME seconds from now."""
        self.gpg("--quick-set-expire", key.fingerprint, f"seconds={lifetime}")
        return self.read(key.fingerprint)

    def env(self, *keys):
        """What tools/repo and tools/sign read: the home and the keys, the
        first the one new releases are signed with."""
        return {"GNUPGHOME": str(self.home), "IDFIELD_GPG_KEY": " ".join(k.fingerprint for k in keys)}


def wait_past(moment):
    time.sleep(max(0, moment + 2 - time.time()))


def before(key, what):
    assert time.time() < key.expires, f"{what} took past the key's first expiry: make LIFETIME longer"


@pytest.fixture
def keys(tmp_path):
    made = Keys(tmp_path / "gnupg")
    yield made
    run("gpgconf", "--kill", "gpg-agent", env={"GNUPGHOME": str(made.home)})


@pytest.fixture
def repository(tmp_path, openpgp_key):
    served = Repository(tmp_path / "repo")
    yield served
    served.stop()


@pytest.fixture
def versions(release):
    """The release's version and the three after it."""
    found = [release.version]
    for _ in range(3):
        found.append(artifacts.next_version(found[-1]))
    return found


@pytest.fixture
def publish(repository, release, opened, tmp_path):
    """publish(KIND, VERSION, SIGNER, KEYS): the build machine's .deb or RPM
    at VERSION (an RPM signed by SIGNER), as a release whose SHA256SUMS
    SIGNER signs, added by tools/repo with the keys KEYS."""
    def make(kind, version, signer, keys):
        folder, work = tmp_path / f"release-{kind}-{version}", tmp_path / f"work-{kind}-{version}"
        folder.mkdir()
        work.mkdir()
        now = int(time.time())
        package = native(release, kind)
        if kind == "deb":
            made = artifacts.newer_deb(package.path, version, work)
        else:
            made = artifacts.newer_rpm(opened(package)[0], package, version, now, work, keys=signer)
        shutil.move(made, folder)
        artifacts.signed_release(folder, version, now, keys=signer)
        added = repository.add(folder, keys=keys)
        assert added.returncode == 0, f"tools/repo adding {version} with {keys['IDFIELD_GPG_KEY']}: {added.stderr}"
    return make


def apt_step(run_lines, new_debian, part, expected, label, keyring=None):
    """Runs the README's apt block PART; idfield must then be at EXPECTED,
    and the keyring package at KEYRING where it is given."""
    lines = readme("apt", part)
    result = run_lines(*lines)
    found = (apt_installed(new_debian), keyring_version(new_debian))
    assert result.returncode == 0 and found[0] == f"{expected} installed" and found[1] == (keyring or found[1]), \
        f"{' | '.join(lines)} {label}: status {result.returncode}; idfield {found[0]!r}, not {expected} installed; " \
        f"keyring package {found[1]!r}, expected {keyring or 'any'}: {result.stdout[-1500:]}{result.stderr[-900:]}"


def keyring_version(new_debian):
    return new_debian.run("dpkg-query", "-W", "-f", "${Version}", "idfield-archive-keyring").stdout


def reindex(repository, keys):
    """tools/repo with no release: the repository made again with KEYS."""
    made = repository.add(None, keys=keys)
    assert made.returncode == 0, f"tools/repo with {keys['IDFIELD_GPG_KEY']} and no release: {made.stderr}"


def test_apt_extended_key(native_deb, repository, publish, versions, keys, new_debian):
    """Set up with a key that expires; the key extended before it lapses,
    and tools/repo run with no release: the README's update brings the
    keyring package with the extension, and after the first expiry date
    the next release arrives, status 0."""
    key = keys.make("repository", LIFETIME)
    first_expiry = key.expires
    run_lines = apt_system(new_debian, repository)
    publish("deb", versions[0], keys.env(key), keys.env(key))
    apt_step(run_lines, new_debian, "block", versions[0], "sets up the repository and installs it")
    key = keys.extend(key, 3600)
    reindex(repository, keys.env(key))
    apt_step(run_lines, new_debian, "update", versions[0], "with the key extended", keyring="2")
    before(Key(key.fingerprint, first_expiry), "setting up and updating")
    wait_past(first_expiry)
    publish("deb", versions[1], keys.env(key), keys.env(key))
    apt_step(run_lines, new_debian, "update", versions[1], "after the key's first expiry date")


def test_apt_new_key(native_deb, repository, publish, versions, keys, new_debian):
    """Set up with a key that expires; the repository moves to a new one,
    with no release: tools/repo with both keys, the new one first. Once the
    old key has expired, a release signed by the new one, published with
    the new key alone, arrives by the README's update."""
    old, new = keys.make("old", LIFETIME), keys.make("new")
    run_lines = apt_system(new_debian, repository)
    publish("deb", versions[0], keys.env(old), keys.env(old))
    apt_step(run_lines, new_debian, "block", versions[0], "sets up the repository and installs it")
    reindex(repository, keys.env(new, old))
    apt_step(run_lines, new_debian, "update", versions[0], "with both keys", keyring="2")
    before(old, "setting up and updating")
    wait_past(old.expires)
    publish("deb", versions[1], keys.env(new), keys.env(new))
    apt_step(run_lines, new_debian, "update", versions[1], "with the new key alone", keyring="3")


def rpm_step(manager, root, repository, part):
    """Runs the README's block PART for the manager on ROOT, trusting new
    keys as a person answering yes would: its status and output, the
    command, and what rpm says is installed."""
    result, command = run_rpm_lines(rpm_lines(root, repository, readme(manager, part), trust_new_keys=True))
    query = run("rpm", "--root", str(root), "-q", "idfield", text=True, env=artifacts.RPM_ENV).stdout.strip()
    return result, command, query


def installed_as(native_rpm, version):
    return f"idfield-{version}-1.{native_rpm.row['rpm']}"


@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_new_key(manager, native_rpm, repository, publish, versions, keys, tmp_path):
    """The same move to a new key on a scratch root: the release signed by
    the new key, with both carried, and then by the new key alone, each
    installed by the README's update."""
    old, new = keys.make("old", LIFETIME), keys.make("new")
    root = tmp_path / f"{manager}-root"
    steps = [(versions[0], old, [old], "block"), (versions[1], new, [new, old], "update"),
             (versions[2], new, [new], "update")]
    for version, signer, carried, part in steps:
        if carried == [new]:
            before(old, "setting up and updating")
            wait_past(old.expires)
        publish("rpm", version, keys.env(signer), keys.env(*carried))
        result, command, query = rpm_step(manager, root, repository, part)
        assert result.returncode == 0 and query == installed_as(native_rpm, version), \
            f"{command} with {len(carried)} key(s): status {result.returncode}, installed {query}, not {version}: " \
            f"{result.stdout[-600:]}{result.stderr[-600:]}"


# What each manager does with a release published after the first expiry
# date of a key it knew, extended since: dnf keeps its copy, now expired,
# and refuses the index; zypper takes it with a warning.
AFTER_EXTENSION = {"dnf": "refuses", "zypper": "installs"}


@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_extended_key(manager, native_rpm, repository, publish, versions, keys, tmp_path):
    """Set up with a key that expires, extended before it lapses: the next
    release arrives; one published after the first expiry date is what
    AFTER_EXTENSION says."""
    key = keys.make("repository", LIFETIME)
    root = tmp_path / f"{manager}-root"
    publish("rpm", versions[0], keys.env(key), keys.env(key))
    result, command, query = rpm_step(manager, root, repository, "block")
    assert result.returncode == 0 and query == installed_as(native_rpm, versions[0]), \
        f"{command}: status {result.returncode}, installed {query}: {result.stdout[-600:]}{result.stderr[-600:]}"
    first_expiry = key.expires
    key = keys.extend(key, 3600)
    publish("rpm", versions[1], keys.env(key), keys.env(key))
    result, command, query = rpm_step(manager, root, repository, "update")
    assert result.returncode == 0 and query == installed_as(native_rpm, versions[1]), \
        f"{command} with the key extended: status {result.returncode}, installed {query}: " \
        f"{result.stdout[-600:]}{result.stderr[-600:]}"
    before(Key(key.fingerprint, first_expiry), "setting up and updating")
    wait_past(first_expiry)
    publish("rpm", versions[2], keys.env(key), keys.env(key))
    result, command, query = rpm_step(manager, root, repository, "update")
    said = result.stdout + result.stderr
    if AFTER_EXTENSION[manager] == "refuses":
        assert result.returncode != 0 and query == installed_as(native_rpm, versions[1]), \
            f"{command} after the first expiry date: status {result.returncode}, installed {query}: {said[-900:]}"
    else:
        assert result.returncode == 0 and query == installed_as(native_rpm, versions[2]), \
            f"{command} after the first expiry date: status {result.returncode}, installed {query}: {said[-900:]}"
