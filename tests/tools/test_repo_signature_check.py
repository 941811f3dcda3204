"""tools/repo's check of a release's signature (install.sh's own check),
with gpgv and, on a PATH without gpgv, with sqv, on a release of one small
.deb and keys made for the test in real time: one never expiring, one
revoked (a hard revocation, "no reason"), one superseded (a soft one,
which sqv honours only after its date), one that has expired, and one it
is not given. Whoever kept a copy of the keys from before the revocations
and the expiry signs the release's SHA256SUMS, dated now and dated before.

tools/repo publishes a release that a living key signs, though another key
it names has expired; it refuses each other signature, and an altered
SHA256SUMS, saying why, and leaves REPO as it was: every path, mode, link
and byte. gpgv and sqv alone each exit 0 on some of those signatures.
"""
import os
import shutil
import subprocess
import time

import pytest

from openpgp_keys import Keys, revoke, supersede
from test_keyring_package import URL, run, stand_in_release
from test_release import ROOT
from trees import snapshot

# A signature of SHA256SUMS: who signs it (the maintainer's home, or the
# thief's copy), with which key, when ("now" or "before": the key's
# making, before its revocation or expiry), and the words the refusal
# must hold (None: published).
SIGNATURES = {
    "living-key": ("maintainer", "living", "now", None),
    "revoked-now": ("thief", "revoked", "now", "revoked key"),
    "revoked-dated-before": ("thief", "revoked", "before", "revoked key"),
    "superseded-now": ("thief", "superseded", "now", "revoked key"),
    "superseded-dated-before": ("thief", "superseded", "before", "revoked key"),
    "expired-now": ("thief", "expired", "now", "expired key"),
    "expired-dated-before": ("thief", "expired", "before", "expired key"),
    "unknown-key": ("maintainer", "unknown", "now", "unknown key"),
    "altered-sums": ("maintainer", "living", "now", "bad signature"),
}
# The key that expires lives this long: it has expired before anything
# is published.
LIFETIME = 3


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """The maintainer's GnuPG home and the thief's copy, the keys by role,
    a repository of a first release published with the living, revoked,
    superseded and expired keys, and the next release, with a signature of
    its SHA256SUMS for each of SIGNATURES."""
    base = tmp_path_factory.mktemp("signature-check")
    maintainer = Keys()
    made = {"expired": maintainer.make("expired", LIFETIME)}
    for role in ("living", "revoked", "superseded", "unknown"):
        made[role] = maintainer.make(role)
    thief = maintainer.copy()
    # A signature "before" is dated at its key's making: a second clear of
    # the revocation.
    time.sleep(max(0, max(k.created for k in made.values()) + 2 - time.time()))
    revoke(maintainer, made["revoked"])
    supersede(maintainer, made["superseded"])
    named = [made[role] for role in ("living", "revoked", "superseded", "expired")]
    env = {**os.environ, **maintainer.env(*named)}
    # Expired before anything is published: a key that lapses while
    # tools/repo signs with it would fail the publish.
    time.sleep(max(0, made["expired"].expires + 1 - time.time()))
    first = stand_in_release(base / "first", "9.9.8", env, made["living"].fingerprint)
    repository = base / "repo"
    run("bash", str(ROOT / "tools" / "repo"), URL, str(repository), str(first), env=env)
    dist = stand_in_release(base / "dist", "9.9.9", env, made["living"].fingerprint)
    signatures = base / "signatures"
    signatures.mkdir()
    homes = {"maintainer": maintainer, "thief": thief}
    for case, (who, role, when, _) in SIGNATURES.items():
        if (who, role, when) == ("thief", "expired", "now"):
            # The thief's copy extended: an expired key's secret part signs
            # again, dated now.
            thief.extend(made["expired"], 3600)
        at = made[role].created if when == "before" else None
        homes[who].sign(made[role], dist / "SHA256SUMS", signatures / f"{case}.asc", at)
    yield env, dist, repository, signatures
    for home in homes.values():
        home.close()


@pytest.fixture(scope="module")
def without_gpgv(tmp_path_factory):
    """A folder of /usr/bin's commands but gpgv, for a PATH where sqv checks."""
    folder = tmp_path_factory.mktemp("without-gpgv")
    for program in os.scandir("/usr/bin"):
        if program.name != "gpgv":
            (folder / program.name).symlink_to(program.path)
    return folder


@pytest.mark.parametrize("verifier", ["gpgv", "sqv"])
@pytest.mark.parametrize("case", SIGNATURES)
def test_tools_repo_checks_the_signature(case, verifier, keys, without_gpgv, tmp_path):
    env, dist, published, signatures = keys
    copy = tmp_path / "dist"
    shutil.copytree(dist, copy)
    shutil.copyfile(signatures / f"{case}.asc", copy / "SHA256SUMS.asc")
    if case == "altered-sums":
        with open(copy / "SHA256SUMS", "a") as sums:
            sums.write(f"{'0' * 64}  idfield-9.9.9-extra.tar.gz\n")
    repository = tmp_path / "repo"
    shutil.copytree(published, repository, symlinks=True)
    before = snapshot(repository)
    path = str(without_gpgv) if verifier == "sqv" else env["PATH"]
    done = subprocess.run(["bash", str(ROOT / "tools" / "repo"), URL, str(repository), str(copy)],
                          capture_output=True, text=True, env={**env, "PATH": path})
    refusal = SIGNATURES[case][3]
    if refusal is None:
        assert done.returncode == 0, f"tools/repo refused a living key's signature ({verifier}): {done.stderr}"
        assert (repository / "deb/pool/main/idfield_9.9.9_amd64.deb").is_file()
        return
    assert done.returncode != 0 and refusal in done.stderr and f"({verifier})" in done.stderr, \
        f"tools/repo with a signature {case}: status {done.returncode}, not a refusal naming a {refusal} " \
        f"({verifier}): {done.stderr}"
    assert snapshot(repository) == before, f"tools/repo changed REPO while refusing a signature {case}"



# What a verifier alone says of a signature the check refuses: its exit
# status, 0 for each (the reason the check reads more than that).
VERIFIER_ALONE = {
    ("gpgv", "revoked-now"): "REVKEYSIG",
    ("gpgv", "expired-dated-before"): "EXPKEYSIG",
    ("sqv", "expired-dated-before"): None,
    ("sqv", "superseded-dated-before"): None,
}


@pytest.mark.parametrize("verifier, case", VERIFIER_ALONE)
def test_verifier_alone_accepts_it(verifier, case, keys, tmp_path):
    """gpgv exits 0 on a revoked or expired key's good signature, saying so
    in its status lines alone; sqv exits 0 on one dated before an expiry or
    a "superseded" revocation."""
    env, dist, published, signatures = keys
    keyring = tmp_path / "keys.pgp"
    keyring.write_bytes(subprocess.run(["gpg", "--batch", "--export", *env["IDFIELD_GPG_KEY"].split()], env=env,
                                       capture_output=True, check=True).stdout)
    status = ["--status-fd", "1"] if verifier == "gpgv" else []
    done = subprocess.run([verifier, *status, "--keyring", str(keyring), str(signatures / f"{case}.asc"),
                           str(dist / "SHA256SUMS")], capture_output=True, text=True)
    line = VERIFIER_ALONE[verifier, case]
    assert done.returncode == 0 and (line is None or f"[GNUPG:] {line} " in done.stdout), \
        f"{verifier} on a signature {case}: status {done.returncode}: {done.stdout}{done.stderr}"
