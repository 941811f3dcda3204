"""The package repository over its keys' life, in real time: a Scenario
gives a test keys made now and a repository of its own, and the steps run
the README's blocks with apt, dnf and zypper (support.package_managers),
each judged by what it leaves installed."""
import contextlib
import shutil
import tempfile
import time
from pathlib import Path

import pytest

from support import artifacts
from support import releases
from support.artifacts import run
from support.openpgp_keys import Keys
from support.package_managers import apt_installed, native, readme, rpm_lines, run_rpm_lines
from support.served import Repository
# The lifetime of a key made to expire: long enough, on a quiet machine, for
# a setup and an update to run before its first expiry. On a slower or
# busier one the scenario runs again, all of it new, with a lifetime at
# least twice as long and twice what the overrun took, up to ATTEMPTS runs.
LIFETIME = 45
ATTEMPTS = 3
# A step that fails this close to a key's expiry, or after it, may have
# failed for the expiry itself (gpg refusing to sign with an unusable key).
SLACK = 5


def wait_past(moment):
    time.sleep(max(0, moment + 2 - time.time()))


class Overran(Exception):
    """The steps that must end before a key's first expiry did not."""

    def __init__(self, what, taken):
        super().__init__(f"{what} took {taken:.0f} s, past the key's first expiry")
        self.taken = taken


class Scenario:
    """One run of a scenario, with everything its own: a GnuPG home for keys
    made now (keys), a repository served on 127.0.0.1 (repository), and the
    lifetime its expiring keys are made with. final is true on the last
    run allowed."""

    def __init__(self, folder, lifetime, final, release, opened, debian_copy):
        folder.mkdir()
        self.folder, self.lifetime, self.final = folder, lifetime, final
        self.release, self.opened, self.debian_copy = release, opened, debian_copy
        self.started = time.time()
        self.keys = Keys()
        self.repository = Repository(folder / "repo")

    def new_debian(self, codename=None):
        return self.debian_copy(self.folder / "debian", codename)

    def publish(self, kind, version, signer, keys, into=None):
        """The build machine's .deb or RPM at VERSION (an RPM signed by
        SIGNER), as a release whose SHA256SUMS SIGNER signs, added by
        tools/repo with the keys KEYS to the repository, or to the copy of
        it in the folder INTO."""
        folder = Path(tempfile.mkdtemp(prefix=f"release-{kind}-{version}-", dir=self.folder))
        work = Path(tempfile.mkdtemp(prefix=f"work-{kind}-{version}-", dir=self.folder))
        now = int(time.time())
        package = native(self.release, kind)
        if kind == "deb":
            made = releases.newer_deb(package.path, version, work)
        else:
            made = releases.newer_rpm(self.opened(package)[0], package, version, now, work)
        shutil.move(made, folder)
        releases.signed_release(folder, version, now, keys=signer)
        added = self.repository.add(folder, keys=keys, into=into)
        assert added.returncode == 0, f"tools/repo adding {version} with {keys['IDFIELD_GPG_KEY']}: {added.stderr}"

    def reindex(self, keys):
        """tools/repo with no release: the repository made again with KEYS."""
        made = self.repository.add(None, keys=keys)
        assert made.returncode == 0, f"tools/repo with {keys['IDFIELD_GPG_KEY']} and no release: {made.stderr}"

    @contextlib.contextmanager
    def before_expiry(self, key, what):
        """The steps inside must end before KEY's expiry. When they fail
        near or after it, or end after it, the machine was too slow for the
        lifetime: Overran, for the scenario to run again, unless this is
        the last run, where a failure stands as it is."""
        try:
            yield
        except Exception:
            if not self.final and time.time() >= key.expires - SLACK:
                raise Overran(what, time.time() - self.started)
            raise
        if time.time() >= key.expires:
            if self.final:
                pytest.fail(f"{what} took past the key's first expiry on each of {ATTEMPTS} runs, the last with "
                            f"keys living {self.lifetime} s", pytrace=False)
            raise Overran(what, time.time() - self.started)

    def close(self):
        self.repository.stop()
        self.keys.close()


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


def rpm_step(manager, root, repository, part, trust_new_keys=True):
    """Runs the README's block PART for the manager on ROOT, trusting new
    keys as a person answering yes would (or, without TRUST_NEW_KEYS, as
    one answering no): its status and output, the command, and what rpm
    says is installed."""
    lines = rpm_lines(root, repository, readme(manager, part), trust_new_keys=trust_new_keys)
    result, command = run_rpm_lines(lines)
    query = run("rpm", "--root", str(root), "-q", "idfield", text=True, env=artifacts.RPM_ENV).stdout.strip()
    return result, command, query


def installed_as(native_rpm, version):
    return f"idfield-{version}-1.{native_rpm.row['rpm']}"


def rpm_step_installs(manager, root, repository, part, native_rpm, version, label):
    """rpm_step, which must exit 0 and leave idfield at VERSION."""
    result, command, query = rpm_step(manager, root, repository, part)
    assert result.returncode == 0 and query == installed_as(native_rpm, version), \
        f"{command} {label}: status {result.returncode}, installed {query}, not {version}: " \
        f"{result.stdout[-600:]}{result.stderr[-600:]}"
