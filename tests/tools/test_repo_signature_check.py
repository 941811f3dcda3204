"""tools/repo's check of a release's signature (install.sh's own check),
with gpgv and, on a PATH without gpgv, with sqv, and the README's verify
block, on a release of one small .deb and keys made for the test in real
time: one never expiring, one with signing subkeys (one never expiring,
one that has expired, one revoked as superseded, one as compromised), one
revoked (a hard revocation, "no reason"), one superseded (a soft one,
which sqv honours only after its date), one that has expired, and one it
is not given. Whoever kept a copy of the keys from before the revocations
and the expiry signs the release's SHA256SUMS, dated now and dated before.

Each signature of the table gets one verdict from all three: tools/repo
publishes a release that a living primary key signs, though another key
it names has expired; it refuses each other signature (a subkey's, SHA-1,
dated tomorrow, a file of two signatures or two blocks) and an altered
SHA256SUMS, saying why, and leaves REPO as it was: every path, mode, link
and byte. gpgv and sqv alone each exit 0 on some of those signatures.
"""
import os
import shutil
import subprocess
import time
from functools import partial

import pytest

from idfield_release import readme
import support
from support import ROOT
from support.openpgp_keys import LISTED, REFUSALS, Keys, expiries, make_keys, named_by, revoke_keys, sign_table
from support.stand_in import URL, stand_in_release
from support.trees import snapshot

# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)

# The table (openpgp_keys.SIGNATURES and TOGETHER), and the living key's
# signature of a SHA256SUMS altered after it.
CASES = {**REFUSALS, "altered-sums": "bad signature"}
# The keys that expire live this long: they have expired before anything
# is published.
LIFETIME = 3


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """The maintainer's GnuPG home and the thief's copy, the keys by role,
    a repository of a first release published with the keys the table's
    repository lists, and the next release, with a signature of its
    SHA256SUMS for each of CASES, and the fingerprint each case names."""
    base = tmp_path_factory.mktemp("signature-check")
    maintainer = Keys()
    made = make_keys(maintainer, LIFETIME)
    thief = maintainer.copy()
    revoke_keys(maintainer, made)
    env = {**os.environ, **maintainer.env(*(made[role] for role in LISTED))}
    # Expired before anything is published: a key that lapses while
    # tools/repo signs with it would fail the publish.
    time.sleep(max(0, expiries(made) + 1 - time.time()))
    first = stand_in_release(base / "first", "9.9.8", env, made["living"].fingerprint)
    repository = base / "repo"
    run("bash", str(ROOT / "tools" / "repo"), URL, str(repository), str(first), env=env)
    dist = stand_in_release(base / "dist", "9.9.9", env, made["living"].fingerprint)
    signatures = base / "signatures"
    signatures.mkdir()
    homes = {"maintainer": maintainer, "thief": thief}
    sign_table(homes, made, dist / "SHA256SUMS", first / "SHA256SUMS", signatures)
    shutil.copyfile(signatures / "living-key.asc", signatures / "altered-sums.asc")
    owners = {case: made[named_by(case) if case in REFUSALS else "living"].fingerprint for case in CASES}
    yield env, dist, repository, signatures, owners
    for home in homes.values():
        home.close()


def release_with(dist, signatures, case, into):
    """A copy of the next release in the folder INTO with the case's
    signature (and, for altered-sums, a line added to SHA256SUMS)."""
    shutil.copytree(dist, into)
    shutil.copyfile(signatures / f"{case}.asc", into / "SHA256SUMS.asc")
    if case == "altered-sums":
        with open(into / "SHA256SUMS", "a") as sums:
            sums.write(f"{'0' * 64}  idfield-9.9.9-extra.tar.gz\n")
    return into


@pytest.fixture(scope="module")
def without_gpgv(tmp_path_factory):
    """A folder of /usr/bin's commands but gpgv, for a PATH where sqv checks."""
    folder = tmp_path_factory.mktemp("without-gpgv")
    for program in os.scandir("/usr/bin"):
        if program.name != "gpgv":
            (folder / program.name).symlink_to(program.path)
    return folder


@pytest.mark.parametrize("verifier", ["gpgv", "sqv"])
@pytest.mark.parametrize("case", CASES)
def test_tools_repo_checks_the_signature(case, verifier, keys, without_gpgv, tmp_path):
    env, dist, published, signatures, _ = keys
    copy = release_with(dist, signatures, case, tmp_path / "dist")
    repository = tmp_path / "repo"
    shutil.copytree(published, repository, symlinks=True)
    before = snapshot(repository)
    path = str(without_gpgv) if verifier == "sqv" else env["PATH"]
    done = subprocess.run(["bash", str(ROOT / "tools" / "repo"), URL, str(repository), str(copy)],
                          capture_output=True, text=True, env={**env, "PATH": path})
    refusal = CASES[case]
    if refusal is None:
        assert done.returncode == 0, f"tools/repo refused a living key's signature ({verifier}): {done.stderr}"
        assert (repository / "deb/pool/main/idfield_9.9.9_amd64.deb").is_file()
        return
    assert done.returncode != 0 and refusal in done.stderr and f"({verifier})" in done.stderr, \
        f"tools/repo with a signature {case}: status {done.returncode}, not a refusal naming a {refusal} " \
        f"({verifier}): {done.stderr}"
    assert snapshot(repository) == before, f"tools/repo changed REPO while refusing a signature {case}"


@pytest.mark.parametrize("case", CASES)
def test_readme_verify_block_gives_the_same_verdict(case, keys, tmp_path):
    """The README's verify block, run by sh -e as written in a folder of
    the release with the case's signature, REPO_URL the published
    repository (file://) and FINGERPRINT the primary key the signature
    names: it passes exactly what tools/repo publishes."""
    env, dist, published, signatures, owners = keys
    folder = release_with(dist, signatures, case, tmp_path / "downloads")
    script = readme.block("verify").replace("REPO_URL", f"file://{published}").replace("FINGERPRINT", owners[case])
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    done = subprocess.run(["sh", "-ec", script], cwd=folder, capture_output=True, text=True,
                          env={**os.environ, "GNUPGHOME": str(home)})
    if CASES[case] is None:
        assert done.returncode == 0, f"the README's verify block refused {case}: {done.stdout}{done.stderr}"
    else:
        assert done.returncode != 0, f"the README's verify block passed a signature {case}: {done.stdout}"


# What a verifier alone says of a signature the check refuses: its exit
# status, 0 for each (the reason the check reads more than that).
VERIFIER_ALONE = {
    ("gpgv", "revoked-now"): "REVKEYSIG",
    ("gpgv", "expired-dated-before"): "EXPKEYSIG",
    ("sqv", "expired-dated-before"): None,
    ("sqv", "superseded-dated-before"): None,
    ("sqv", "expired-subkey-dated-before"): None,
    ("sqv", "superseded-subkey-dated-before"): None,
    ("gpgv", "sha1"): "GOODSIG",
    ("gpgv", "dated-tomorrow"): "GOODSIG",
    ("sqv", "good-and-unknown"): None,
    ("sqv", "two-blocks"): None,
}


@pytest.mark.parametrize("verifier, case", VERIFIER_ALONE)
def test_verifier_alone_accepts_it(verifier, case, keys, tmp_path):
    """With the keys as gpg exports them, subkeys and all: gpgv exits 0 on
    a revoked or expired key's good signature, saying so in its status
    lines alone, and on SHA-1 and a signature dated tomorrow; sqv exits 0
    on one dated before a key's or a subkey's expiry or a "superseded"
    revocation, and on a file whose first signature alone is good."""
    env, dist, published, signatures, _ = keys
    keyring = tmp_path / "keys.pgp"
    keyring.write_bytes(subprocess.run(["gpg", "--batch", "--export", *env["IDFIELD_GPG_KEY"].split()], env=env,
                                       capture_output=True, check=True).stdout)
    status = ["--status-fd", "1"] if verifier == "gpgv" else []
    done = subprocess.run([verifier, *status, "--keyring", str(keyring), str(signatures / f"{case}.asc"),
                           str(dist / "SHA256SUMS")], capture_output=True, text=True)
    line = VERIFIER_ALONE[verifier, case]
    assert done.returncode == 0 and (line is None or f"[GNUPG:] {line} " in done.stdout), \
        f"{verifier} on a signature {case}: status {done.returncode}: {done.stdout}{done.stderr}"
