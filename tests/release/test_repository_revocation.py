"""A stolen key shut out, in real time, with keys made for each test: the
repository moves from OLD to NEW, OLD is then revoked (its revocation
certificate imported, as after a loss or an exposure), and whoever kept a
copy of OLD's secret key serves a newer idfield from a copy of the
repository whose indexes OLD alone signs. After the README's update (and,
for dnf and zypper, the README's revoke block), every manager's update
refuses it, with the signature dated now and dated before the revocation
was imported: the update exits non-zero and the installed version stays.

  1. OLD publishes the release; the README's block sets the manager up.
  2. "NEW OLD" publishes the next, signed by NEW; the update brings it.
  3. A copy of the GnuPG home is kept: the thief's.
  4. OLD is revoked; "NEW OLD" publishes a third, signed by NEW; the update
     brings it, and the revoke block runs where the README has one.
  5. The thief publishes a fourth with OLD, dated now, and then dated
     before the revocation; each time the update must fail.

apt runs in a brand-new Debian 12 (gpgv) and Debian 13 (apt 3, sqv)
system, dnf and zypper on scratch roots. The thief's repository offers its
own copy of OLD, unrevoked: dnf, told yes to any key (-y), still refuses;
zypper asks whether to trust it, and is told no, as the README says
(THIEF_KEY_TRUSTED).
"""
import shutil

import pytest

from support import artifacts
from support.artifacts import HOST_ARCH, run
from support.key_scenarios import Scenario, apt_step, installed_as, rpm_step, rpm_step_installs
from support.openpgp_keys import revoke
from support.package_managers import apt_installed, apt_system, readme


@pytest.fixture
def life(tmp_path, release, opened, debian_copy, openpgp_key):
    """A repository and keys of the test's own; no key expires."""
    made = Scenario(tmp_path / "life", None, True, release, opened, debian_copy)
    made.thief = None
    yield made
    made.close()
    if made.thief:
        made.thief.close()


def thief_serves(life, thief_home, old, new, kind, version, dated):
    """A copy of the served repository, to which the thief adds the next
    version with tools/repo and OLD first (its copy of the GnuPG home,
    where OLD is not revoked), NEW named after it, as tools/repo checks
    the releases NEW signed; the indexes signed again by OLD alone at the
    time DATED (None: now). It then takes the served repository's place.
    VERSION is the build machine's package of KIND (deb or rpm) at it."""
    # The repository as the maintainer last published it, kept at the
    # thief's first visit.
    published = life.folder / "published"
    if not published.exists():
        shutil.copytree(life.repository.folder, published, symlinks=True)
    copy = life.folder / f"thief-{dated or 'now'}"
    shutil.copytree(published, copy, symlinks=True)
    thief = {"GNUPGHOME": str(thief_home), "IDFIELD_GPG_KEY": f"{old.fingerprint} {new.fingerprint}"}
    life.publish(kind, version, thief, thief, into=copy)
    faked = ["--faked-system-time", f"{int(dated)}!"] if dated else []
    sign = ["gpg", "--batch", "--yes", "--quiet", *faked, "--local-user", old.fingerprint, "--digest-algo", "SHA256"]
    suite = copy / "deb/dists/stable"
    indexes = {"deb": [(["--clearsign"], suite / "InRelease", suite / "Release"),
                       (["--armor", "--detach-sign"], suite / "Release.gpg", suite / "Release")],
               "rpm": [(["--armor", "--detach-sign"], copy / "rpm/repodata/repomd.xml.asc",
                        copy / "rpm/repodata/repomd.xml")]}
    for how, output, signed in indexes[kind]:
        run(*sign, *how, "--output", str(output), str(signed), env={"GNUPGHOME": str(thief_home)}, check=True)
    served = life.repository.folder
    shutil.rmtree(served)
    shutil.copytree(copy, served)


def shows_revoked(keyring, key):
    """Whether the keyring file KEYRING holds KEY, revoked."""
    shown = run("gpg", "--batch", "--with-colons", "--show-keys", str(keyring), text=True).stdout.splitlines()
    for number, line in enumerate(shown):
        if line.startswith("pub:") and f"fpr:::::::::{key.fingerprint}:" in shown[number + 1:number + 2]:
            return line.split(":")[1] == "r"
    return False


@pytest.fixture
def moved_and_revoked(life):
    """Steps 1 to 4 for a manager, as the function STEP(PART, VERSION,
    LABEL) runs its README part: the keys OLD and NEW, the thief's GnuPG
    home, the moment OLD was revoked, and the versions published."""
    def run_steps(kind, step, versions):
        keys = life.keys
        old, new = keys.make("old"), keys.make("new")
        life.publish(kind, versions[0], keys.env(old), keys.env(old))
        step("block", versions[0], "sets the repository up with OLD")
        life.publish(kind, versions[1], keys.env(new), keys.env(new, old))
        step("update", versions[1], "with NEW and OLD")
        life.thief = keys.copy()
        thief_home = life.thief.home
        revoked = revoke(keys, old)
        life.publish(kind, versions[2], keys.env(new), keys.env(new, old))
        step("update", versions[2], "after OLD's revocation")
        return old, new, thief_home, revoked
    return run_steps


def thief_dates(old, revoked):
    """When the thief's signatures are dated: now, and between OLD's making
    and its revocation."""
    return [None, (old.created + revoked) / 2]


@pytest.mark.parametrize("codename", [None, "trixie"], ids=["debian-12-gpgv", "debian-13-sqv"])
def test_apt_refuses_the_revoked_key(codename, native_deb, life, versions, moved_and_revoked):
    """apt takes the revocation through the keyring package with its
    update alone, and then refuses an index that OLD alone signs."""
    new_debian = life.debian_copy(life.folder / "debian", codename)
    run_lines = apt_system(new_debian, life.repository)

    def step(part, version, label):
        apt_step(run_lines, new_debian, part, version, label)
    old, new, thief_home, revoked = moved_and_revoked("deb", step, versions)
    assert shows_revoked(new_debian.root / "usr/share/keyrings/idfield-archive-keyring.pgp", old), \
        f"the keyring package installed does not hold OLD ({old.fingerprint}) revoked"
    for dated in thief_dates(old, revoked):
        thief_serves(life, thief_home, old, new, "deb", versions[3], dated)
        lines = readme("apt", "update")
        result = run_lines(*lines)
        assert result.returncode != 0 and apt_installed(new_debian) == f"{versions[2]} installed", \
            f"{' | '.join(lines)} with the thief's index dated {dated or 'now'}: status {result.returncode}, " \
            f"idfield {apt_installed(new_debian)!r}: {result.stdout[-900:]}{result.stderr[-900:]}"


# Whether the manager is told yes when the thief's index makes it ask to
# trust a key. dnf refuses the index even so: its keyring for the
# repository holds OLD revoked. zypper asks to trust OLD again, as the
# thief's served key file offers it; a yes (--gpg-auto-import-keys) would
# put it back in rpm's database, so the README tells users to answer no.
THIEF_KEY_TRUSTED = {"dnf": True, "zypper": False}


def revoke_lines(manager, root, old):
    """The README's revoke block for the manager, as a script for sh on the
    scratch ROOT: OLDFINGERPRINT filled in, sudo gone, paths under /var
    moved under the root, and rpm, dnf and zypper run by wrappers that add
    the root's options (scratch_root_command)."""
    wrappers = root.parent / f"{manager}-wrappers"
    wrappers.mkdir(exist_ok=True)
    env = None
    for program in ("rpm", "dnf", "zypper"):
        words, env = artifacts.scratch_root_command(root, HOST_ARCH, [program])
        real = shutil.which(program)
        (wrappers / program).write_text(f'#!/bin/sh\nexec {real} {" ".join(words[1:])} "$@"\n')
        (wrappers / program).chmod(0o755)
    lines = [line.replace("sudo ", "").replace("OLDFINGERPRINT", old.fingerprint).replace(" /var/", f" {root}/var/")
             for line in readme(manager, "revoke")]
    return lines, {**env, "PATH": f"{wrappers}:{env['PATH']}"}


@pytest.mark.parametrize("manager", ["dnf", "zypper"])
def test_rpm_refuses_the_revoked_key(manager, native_rpm, life, versions, moved_and_revoked):
    """After the README's update and revoke block, dnf and zypper refuse
    an index that OLD alone signs, and rpm's database holds OLD no more."""
    root = life.folder / f"{manager}-root"
    repository = life.repository

    def step(part, version, label):
        rpm_step_installs(manager, root, repository, part, native_rpm, version, label)
    old, new, thief_home, revoked = moved_and_revoked("rpm", step, versions)
    lines, env = revoke_lines(manager, root, old)
    for line in lines:
        result = run("sh", "-ec", line, env=env, text=True)
        assert result.returncode == 0, f"{line}: status {result.returncode}: {result.stdout[-600:]}{result.stderr}"
    keys_in_rpm = run("rpm", "--root", str(root), "-q", "gpg-pubkey", text=True, env=artifacts.RPM_ENV).stdout
    assert f"gpg-pubkey-{old.fingerprint[-8:].lower()}-" not in keys_in_rpm, \
        f"rpm's database still holds OLD after the revoke block: {keys_in_rpm}"
    for dated in thief_dates(old, revoked):
        thief_serves(life, thief_home, old, new, "rpm", versions[3], dated)
        result, command, query = rpm_step(manager, root, repository, "update",
                                          trust_new_keys=THIEF_KEY_TRUSTED[manager])
        assert result.returncode != 0 and query == installed_as(native_rpm, versions[2]), \
            f"{command} with the thief's index dated {dated or 'now'}: status {result.returncode}, " \
            f"installed {query}: {result.stdout[-900:]}{result.stderr[-900:]}"
        keys_in_rpm = run("rpm", "--root", str(root), "-q", "gpg-pubkey", text=True, env=artifacts.RPM_ENV).stdout
        assert f"gpg-pubkey-{old.fingerprint[-8:].lower()}-" not in keys_in_rpm, \
            f"rpm's database holds OLD again after {command}: {keys_in_rpm}"


def test_tools_repo_refuses_a_revoked_first_key(native_deb, life, versions):
    """tools/repo will not sign new releases with a revoked key: named
    first, it stops and says so; named after a usable key, it goes to
    users with its revocation and signs nothing, once the release it alone
    signed is vouched for again by the new key."""
    keys = life.keys
    old, new = keys.make("old"), keys.make("new")
    life.publish("deb", versions[0], keys.env(old), keys.env(old))
    revoke(keys, old)
    refused = life.repository.add(None, keys=keys.env(old, new))
    assert refused.returncode != 0 and "is revoked" in refused.stderr, \
        f"tools/repo with the revoked key first: status {refused.returncode}: {refused.stderr}"
    # What OLD alone signed is vouched for by nothing still trusted, until
    # the maintainer, having checked it, signs REPO's own SHA256SUMS with
    # NEW (docs/keys.md).
    unvouched = life.repository.add(None, keys=keys.env(new, old))
    assert unvouched.returncode == 1 and "signed by a revoked key" in unvouched.stderr, \
        f"tools/repo with a release only the revoked key vouches for: status {unvouched.returncode}: " \
        f"{unvouched.stderr}"
    own = life.repository.folder / "SHA256SUMS"
    run("gpg", "--batch", "--yes", "--local-user", new.fingerprint, "--armor", "--detach-sign", "--output",
        f"{own}.asc", str(own), env={"GNUPGHOME": str(keys.home)}, check=True)
    life.reindex(keys.env(new, old))
    suite = life.repository.folder / "deb/dists/stable"
    checked = run("gpg", "--batch", "--status-fd", "1", "--verify", str(suite / "Release.gpg"), str(suite / "Release"),
                  env={"GNUPGHOME": str(keys.home)}, text=True).stdout
    signers = {line.split()[2] for line in checked.splitlines() if line.startswith("[GNUPG:] VALIDSIG")}
    assert signers == {new.fingerprint}, f"Release.gpg is signed by {signers}, not NEW alone"
    for served in ("idfield-archive-keyring.pgp", "idfield-archive-keyring.asc"):
        assert shows_revoked(life.repository.folder / served, old), \
            f"{served} does not carry OLD with its revocation"
