"""The package repository over the life of its keys, in real time: keys
made for each test that expire LIFETIME seconds after they are made (a
faked clock does not reach apt's verifier; on a machine too slow for that
lifetime, the test runs again, all of it new, with a longer one), releases published by
tools/repo before and after that, and the README's setup and update blocks
run as a user runs them: apt in a brand-new Debian system, dnf and zypper
on scratch roots, which answer yes where a person would be asked to trust
a key (-y, --gpg-auto-import-keys).

- An extended key: the keyring package brings apt the extension, so
  releases keep arriving after the first expiry date. dnf and zypper keep
  the copy of a key they have, whatever the served file says: what each
  then does is shown here, and is why the repository moves to a new key
  rather than extending one (docs/decisions/replace-keys.md).
- A move to a new key: both keys carried and both signing, then the new
  one alone once the old has expired; releases signed by the new key keep
  arriving with every manager.
- A key left to expire: what each manager's update then does with the
  last index it signed.

Each release is the build machine's package at successive versions,
signed by the key the step names. Without an OpenPGP key for the release
these tests skip, as tools/repo publishes signed releases only.
"""
import math

import pytest

from support.key_scenarios import (ATTEMPTS, LIFETIME, Overran, Scenario, apt_step, installed_as, rpm_step,
                                   rpm_step_installs, wait_past)
from support.package_managers import apt_installed, apt_system, readme


@pytest.fixture
def in_real_time(tmp_path, release, opened, debian_copy, openpgp_key):
    """in_real_time(SCENARIO): runs SCENARIO(ATTEMPT), a Scenario of its
    own, again with a longer lifetime when it overran (Overran), up to
    ATTEMPTS times."""
    def run_scenario(scenario):
        lifetime = LIFETIME
        for number in range(1, ATTEMPTS + 1):
            attempt = Scenario(tmp_path / f"attempt-{number}", lifetime, number == ATTEMPTS, release, opened,
                               debian_copy)
            try:
                return scenario(attempt)
            except Overran as overran:
                lifetime = max(2 * lifetime, 2 * math.ceil(overran.taken))
                print(f"run {number}, keys living {attempt.lifetime} s: {overran}; again with {lifetime} s")
            finally:
                attempt.close()
    return run_scenario


def test_apt_extended_key(native_deb, versions, in_real_time):
    """Set up with a key that expires; the key extended before it lapses,
    and tools/repo run with no release: the README's update brings the
    keyring package with the extension, and after the first expiry date
    the next release arrives, status 0."""
    def scenario(attempt):
        key = attempt.keys.make("repository", attempt.lifetime)
        first_expiry = key.expires
        new_debian = attempt.new_debian()
        run_lines = apt_system(new_debian, attempt.repository)
        with attempt.before_expiry(key, "setting up and updating"):
            attempt.publish("deb", versions[0], attempt.keys.env(key), attempt.keys.env(key))
            apt_step(run_lines, new_debian, "block", versions[0], "sets up the repository and installs it")
            key = attempt.keys.extend(key, 3600)
            attempt.reindex(attempt.keys.env(key))
            apt_step(run_lines, new_debian, "update", versions[0], "with the key extended", keyring="2")
        wait_past(first_expiry)
        attempt.publish("deb", versions[1], attempt.keys.env(key), attempt.keys.env(key))
        apt_step(run_lines, new_debian, "update", versions[1], "after the key's first expiry date")
    in_real_time(scenario)


def test_apt_new_key(native_deb, versions, in_real_time):
    """Set up with a key that expires; the repository moves to a new one,
    with no release: tools/repo with both keys, the new one first. Once the
    old key has expired, a release signed by the new one, published with
    the new key alone, arrives by the README's update."""
    def scenario(attempt):
        keys = attempt.keys
        old, new = keys.make("old", attempt.lifetime), keys.make("new")
        new_debian = attempt.new_debian()
        run_lines = apt_system(new_debian, attempt.repository)
        with attempt.before_expiry(old, "setting up and updating"):
            attempt.publish("deb", versions[0], keys.env(old), keys.env(old))
            apt_step(run_lines, new_debian, "block", versions[0], "sets up the repository and installs it")
            attempt.reindex(keys.env(new, old))
            apt_step(run_lines, new_debian, "update", versions[0], "with both keys", keyring="2")
        wait_past(old.expires)
        attempt.publish("deb", versions[1], keys.env(new), keys.env(new))
        apt_step(run_lines, new_debian, "update", versions[1], "with the new key alone", keyring="3")
    in_real_time(scenario)


@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_new_key(manager, native_rpm, versions, in_real_time):
    """The same move to a new key on a scratch root: the release signed by
    the new key, with both carried, and then by the new key alone, each
    installed by the README's update."""
    def scenario(attempt):
        keys, root, repository = attempt.keys, attempt.folder / f"{manager}-root", attempt.repository
        old, new = keys.make("old", attempt.lifetime), keys.make("new")
        with attempt.before_expiry(old, "setting up and updating"):
            attempt.publish("rpm", versions[0], keys.env(old), keys.env(old))
            rpm_step_installs(manager, root, repository, "block", native_rpm, versions[0], "with the old key")
            attempt.publish("rpm", versions[1], keys.env(new), keys.env(new, old))
            rpm_step_installs(manager, root, repository, "update", native_rpm, versions[1], "with both keys")
        wait_past(old.expires)
        attempt.publish("rpm", versions[2], keys.env(new), keys.env(new))
        rpm_step_installs(manager, root, repository, "update", native_rpm, versions[2], "with the new key alone")
    in_real_time(scenario)


# What each manager does with a release published after the first expiry
# date of a key it knew, extended since: dnf keeps its copy, now expired,
# and refuses the index; zypper takes it with a warning.
AFTER_EXTENSION = {"dnf": "refuses", "zypper": "installs"}


@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_extended_key(manager, native_rpm, versions, in_real_time):
    """Set up with a key that expires, extended before it lapses: the next
    release arrives; one published after the first expiry date is what
    AFTER_EXTENSION says."""
    def scenario(attempt):
        keys, root, repository = attempt.keys, attempt.folder / f"{manager}-root", attempt.repository
        key = keys.make("repository", attempt.lifetime)
        first_expiry = key.expires
        with attempt.before_expiry(key, "setting up and updating"):
            attempt.publish("rpm", versions[0], keys.env(key), keys.env(key))
            rpm_step_installs(manager, root, repository, "block", native_rpm, versions[0], "with the key")
            key = keys.extend(key, 3600)
            attempt.publish("rpm", versions[1], keys.env(key), keys.env(key))
            rpm_step_installs(manager, root, repository, "update", native_rpm, versions[1], "with the key extended")
        wait_past(first_expiry)
        attempt.publish("rpm", versions[2], keys.env(key), keys.env(key))
        result, command, query = rpm_step(manager, root, repository, "update")
        said = result.stdout + result.stderr
        if AFTER_EXTENSION[manager] == "refuses":
            assert result.returncode != 0 and query == installed_as(native_rpm, versions[1]), \
                f"{command} after the first expiry date: status {result.returncode}, installed {query}: {said[-900:]}"
        else:
            assert result.returncode == 0 and query == installed_as(native_rpm, versions[2]), \
                f"{command} after the first expiry date: status {result.returncode}, installed {query}: {said[-900:]}"
    in_real_time(scenario)


# What each manager's update does once the repository's only key has
# expired, unreplaced, its last index (signed before the expiry) served
# as it was: apt with gpgv (Debian 12, naming EXPKEYSIG) and dnf refuse
# it, apt with sqv (Debian 13) and zypper take it, as it was signed before
# the expiry. Either way no later release can come: tools/repo signs with
# no expired key.
AFTER_EXPIRY = {"debian-12-gpgv": "refuses", "debian-13-sqv": "takes", "dnf": "refuses", "zypper": "takes"}


@pytest.mark.parametrize("system", ["debian-12-gpgv", "debian-13-sqv"])
def test_apt_key_expires(system, native_deb, versions, in_real_time):
    """Set up with a key that expires, and nothing done before it does:
    after the expiry the README's update is what AFTER_EXPIRY says, and
    the release installed stays."""
    def scenario(attempt):
        key = attempt.keys.make("repository", attempt.lifetime)
        new_debian = attempt.new_debian("trixie" if system == "debian-13-sqv" else None)
        run_lines = apt_system(new_debian, attempt.repository)
        with attempt.before_expiry(key, "setting up"):
            attempt.publish("deb", versions[0], attempt.keys.env(key), attempt.keys.env(key))
            apt_step(run_lines, new_debian, "block", versions[0], "sets up the repository and installs it")
        wait_past(key.expires)
        lines = readme("apt", "update")
        result = run_lines(*lines)
        said = result.stdout + result.stderr
        refused = AFTER_EXPIRY[system] == "refuses"
        assert (result.returncode != 0) == refused and apt_installed(new_debian) == f"{versions[0]} installed", \
            f"{' | '.join(lines)} after the key's expiry: status {result.returncode}, expected it to " \
            f"{AFTER_EXPIRY[system]} the index; idfield {apt_installed(new_debian)!r}: {said[-1500:]}"
        if refused:
            assert "EXPKEYSIG" in said, f"apt's refusal does not name the expired key: {said[-1500:]}"
    in_real_time(scenario)


@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_key_expires(manager, native_rpm, versions, in_real_time):
    """The same on a scratch root: after the expiry the README's update is
    what AFTER_EXPIRY says, and the release installed stays."""
    def scenario(attempt):
        keys, root, repository = attempt.keys, attempt.folder / f"{manager}-root", attempt.repository
        key = keys.make("repository", attempt.lifetime)
        with attempt.before_expiry(key, "setting up"):
            attempt.publish("rpm", versions[0], keys.env(key), keys.env(key))
            rpm_step_installs(manager, root, repository, "block", native_rpm, versions[0], "with the key")
        wait_past(key.expires)
        result, command, query = rpm_step(manager, root, repository, "update")
        refused = AFTER_EXPIRY[manager] == "refuses"
        assert (result.returncode != 0) == refused and query == installed_as(native_rpm, versions[0]), \
            f"{command} after the key's expiry: status {result.returncode}, expected it to " \
            f"{AFTER_EXPIRY[manager]} the index; installed {query}: {(result.stdout + result.stderr)[-900:]}"
    in_real_time(scenario)
