"""The release's signatures, each checked by the verifier its users run:
SHA256SUMS.asc by gpgv and by sqv (Sequoia's verifier, which newer apt
uses), the RPMs by rpm -K, the exe and the MSI by osslsigncode against the
certificate's CA. Each must accept the signed file and refuse an altered
copy, and the OpenPGP verifiers refuse another key. The README's verify
block passes the release, and gives install.sh's verdict on each
signature of the table (dead_keys.py, openpgp_keys.SIGNATURES): a revoked,
expired or unknown key's, a subkey's, SHA-1, a date tomorrow, a second
signature all fail, as gpgv's exit status alone would not say.
Installing the signed packages is in test_rpm.py (dnf and zypper, no
unsigned option) and test_msi.py (Wine's msiexec). Without keys, these tests skip and say why.
"""
import os

import pytest

from support import artifacts
from support.artifacts import run
from support.openpgp_keys import REFUSALS, SIGNATURES, named_by


VERIFIERS = ["gpgv", "sqv"]


def test_signing_key_is_the_release_key(signing_key, openpgp_key, release):
    """idfield-signing-key.asc, the key users import, is the key that
    signed the release, and nothing but its public part."""
    shown = run("gpg", "--batch", "--with-colons", "--import-options", "show-only", "--import",
                str(signing_key.path), text=True).stdout
    fingerprints = [line.split(":")[9] for line in shown.splitlines() if line.startswith("fpr:")]
    assert fingerprints[:1] == [release.openpgp_key], f"it holds the keys {fingerprints}, not {release.openpgp_key}"
    assert not [line for line in shown.splitlines() if line.startswith("sec:")], "it holds a secret key"


def readme_verify_block(url, downloads, fingerprint, home):
    """The README's verify block, as a user runs it by sh -e in the folder
    DOWNLOADS, their GnuPG home HOME new: REPO_URL the repository's
    address and FINGERPRINT the signing key's, as the release notes give
    it."""
    home.mkdir(mode=0o700)
    script = "\n".join(artifacts.readme_lines("verify")).replace("REPO_URL", url).replace("FINGERPRINT", fingerprint)
    return run("sh", "-ec", script, cwd=downloads, env={**os.environ, "GNUPGHOME": str(home)}, text=True)


def downloaded(into, *paths):
    into.mkdir()
    for path in paths:
        (into / path.name).write_bytes(path.read_bytes())
    return into


def test_readme_verify_block(sums_signature, sums, release, published, tmp_path):
    """The README's verify block, in a folder holding what a user
    downloaded (the checksums, their signature and one file), with the
    repository's keyring: status 0, the signing key's VALIDSIG and GOODSIG
    lines shown, and sha256sum passing the one file and skipping the rest."""
    one = next(a for a in release.artifacts if a.kind == "tarball")
    folder = downloaded(tmp_path / "downloads", sums.path, sums_signature.path, one.path)
    result = readme_verify_block(published.url, folder, release.openpgp_key, tmp_path / "gnupg")
    assert result.returncode == 0, f"the README's verify block: status {result.returncode}: {result.stderr}"
    assert f"VALIDSIG {release.openpgp_key} " in result.stdout and "GOODSIG " in result.stdout, result.stdout
    assert result.stdout.strip().endswith(f"{one.name}: OK"), f"sha256sum said {result.stdout!r}"


# What gpg --verify adds to "Good signature" for each kind of dead key.
GPG_WARNINGS = {"revoked": "WARNING: This key has been revoked by its owner!", "expired": "Note: This key has expired!"}


@pytest.mark.parametrize("signature", REFUSALS)
def test_readme_verify_block_judges_the_table(signature, dead_keys_repository, tmp_path):
    """With the repository's keyring holding revoked keys, an expired one
    and one with signing subkeys beside the living one (dead_keys.py), the
    README's verify block passes a next release that the living primary
    key alone signed, as install.sh does, and fails, with sh -e, on each
    other signature of the table, FINGERPRINT being the primary key it
    names. gpg --verify says "Good signature" of a revoked or expired key's
    signature, exits 0, and adds the warning the README names."""
    scenario = dead_keys_repository
    served = scenario.serve(tmp_path, scenario.versions[0], signature=signature) / "linux" / scenario.versions[2]
    folder = downloaded(tmp_path / "downloads", *sorted(served.iterdir()))
    fingerprint = scenario.keys[named_by(signature)].fingerprint
    result = readme_verify_block(scenario.url, folder, fingerprint, tmp_path / "gnupg")
    if REFUSALS[signature] is None:
        assert result.returncode == 0, f"the README's verify block on the living key's release: status " \
            f"{result.returncode}: {result.stdout}{result.stderr}"
        return
    assert result.returncode != 0, f"the README's verify block passed a release {signature}: {result.stdout}"
    role = SIGNATURES.get(signature, (None, None))[1]
    if role in GPG_WARNINGS:
        # The signature is the key's: the block stops at its GOODSIG line.
        assert f"VALIDSIG {fingerprint} " in result.stdout, f"gpgv found no signature by {fingerprint}: {result}"
        home = {"GNUPGHOME": str(tmp_path / "gnupg")}
        run("gpg", "--batch", "--import", str(folder / "idfield-archive-keyring.pgp"), env=home, check=True)
        checked = run("gpg", "--batch", "--verify", "SHA256SUMS.asc", "SHA256SUMS", cwd=folder, env=home, text=True)
        assert checked.returncode == 0 and "Good signature" in checked.stderr and \
            GPG_WARNINGS[role] in checked.stderr, \
            f"gpg --verify of a release {signature}: status {checked.returncode}: {checked.stderr}"


# The signature matrix: each file that is a signature or carries its own,
# checked by each verifier its users run, as signed (accepted) and with a
# copy changed (refused): SHA256SUMS altered, or checked against another
# key; a byte of the RPM's header (its summary); a byte of the exe's code;
# a property of the MSI, as msibuild changes it.
CASES_BY_KIND = {
    "sums_signature": [(verifier, change) for verifier in VERIFIERS for change in ("accepted", "altered", "another-key")],
    "rpm": [("rpm-K", "accepted"), ("rpm-K", "altered")],
    "zip": [("osslsigncode", "accepted"), ("osslsigncode", "altered")],
    "msi": [("osslsigncode", "accepted"), ("osslsigncode", "altered")],
}


def test_signature(signature_of, case, release, opened, request, tmp_path):
    verifier, change = case
    if signature_of.kind == "sums_signature":
        (sums,) = release.of_kind("sums")
        signed, keyring = sums.path, request.getfixturevalue("another_key" if change == "another-key" else "openpgp_key")
    elif signature_of.kind == "rpm":
        signed, keyring = signature_of.path, request.getfixturevalue("openpgp_key")
    else:
        signed, keyring = signed_file(signature_of, opened), request.getfixturevalue("authenticode_ca")
    if change == "altered":
        signed = altered_copy(signed, tmp_path)
    status, said = checked_by(verifier, signature_of.path, signed, keyring, tmp_path)
    if change == "accepted":
        assert status == 0, f"{verifier} refuses {signature_of.name}: {said}"
        if verifier == "rpm-K":
            assert said.strip() == f"{signed}: digests signatures OK", said
    else:
        assert status != 0, f"{verifier} accepts {signature_of.name} {change}: {said}"


def checked_by(verifier, signature, signed, keys, home):
    """VERIFIER's verdict on the file SIGNED (SIGNATURE, for SHA256SUMS.asc)
    with KEYS, the keyring or CA certificates its users give it: its
    status and what it said."""
    if verifier in VERIFIERS:
        result = run(verifier, "--keyring", str(keys), str(signature), str(signed), text=True)
    elif verifier == "rpm-K":
        # rpm -K with the release key imported into a scratch database.
        env = artifacts.rpm_env(home)
        run("rpm", "--import", f"{keys}.asc", env=env, check=True)
        result = run("rpm", "-K", str(signed), text=True, env=env)
    else:
        result = run("osslsigncode", "verify", "-CAfile", str(keys), "-in", str(signed), text=True)
    return result.returncode, result.stdout + result.stderr


def altered_copy(path, folder):
    """A copy of the signed file PATH in FOLDER, changed as its kind is
    (CASES_BY_KIND)."""
    altered = folder / path.name
    data = path.read_bytes()
    altered.write_bytes(data)
    if path.name == "SHA256SUMS":
        altered.write_bytes(data.replace(b"  ", b"  x", 1))
    elif path.suffix == ".rpm":
        summary = b"Print the vendor or device field"
        altered.write_bytes(data.replace(summary, summary.upper(), 1))
    elif path.suffix == ".exe":
        import pefile

        code = next(s for s in pefile.PE(str(path)).sections if s.Name.rstrip(b"\0") == b".text")
        with open(altered, "r+b") as exe:
            exe.seek(code.PointerToRawData + 16)
            byte = exe.read(1)
            exe.seek(-1, 1)
            exe.write(bytes([byte[0] ^ 0xFF]))
    else:
        run("msibuild", str(altered), "-q", "UPDATE `Property` SET `Value` = '0' WHERE `Property` = 'ARPNOREPAIR'",
            check=True)
    assert altered.read_bytes() != data, f"{path.name} was not altered"
    return altered


def signed_file(windows_signed, opened):
    """The file osslsigncode checks: the exe in the ZIP, or the MSI."""
    if windows_signed.kind == "zip":
        folder, _ = opened(windows_signed)
        return folder / windows_signed.name.removesuffix(".zip") / "idfield.exe"
    return windows_signed.path
