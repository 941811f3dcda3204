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


def verify(verifier, keyring, signature, data):
    """Runs gpgv or sqv, which take the same arguments; its status and what
    it said."""
    result = run(verifier, "--keyring", str(keyring), str(signature), str(data), text=True)
    return result.returncode, result.stdout + result.stderr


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


@pytest.mark.parametrize("verifier", VERIFIERS)
def test_checksums_signature_accepted(verifier, sums_signature, sums, openpgp_key):
    status, said = verify(verifier, openpgp_key, sums_signature.path, sums.path)
    assert status == 0, f"{verifier} refuses SHA256SUMS.asc for SHA256SUMS: {said}"


@pytest.mark.parametrize("verifier", VERIFIERS)
def test_checksums_signature_refuses_altered_checksums(verifier, sums_signature, sums, openpgp_key, tmp_path):
    altered = tmp_path / "SHA256SUMS"
    altered.write_bytes(sums.path.read_bytes().replace(b"  ", b"  x", 1))
    status, said = verify(verifier, openpgp_key, sums_signature.path, altered)
    assert status != 0, f"{verifier} accepts SHA256SUMS.asc for an altered SHA256SUMS: {said}"


@pytest.mark.parametrize("verifier", VERIFIERS)
def test_checksums_signature_refuses_another_key(verifier, sums_signature, sums, another_key):
    status, said = verify(verifier, another_key, sums_signature.path, sums.path)
    assert status != 0, f"{verifier} accepts SHA256SUMS.asc with another key: {said}"


def rpm_checksig(path, openpgp_key, home):
    """rpm -K with the release key imported into a scratch database."""
    env = artifacts.rpm_env(home)
    run("rpm", "--import", f"{openpgp_key}.asc", env=env, check=True)
    result = run("rpm", "-K", str(path), text=True, env=env)
    return result.returncode, result.stdout + result.stderr


def test_rpm_signature_accepted(rpm, openpgp_key, tmp_path):
    status, said = rpm_checksig(rpm.path, openpgp_key, tmp_path)
    assert status == 0 and said.strip() == f"{rpm.path}: digests signatures OK", said


def test_rpm_signature_refuses_altered_copy(rpm, openpgp_key, tmp_path):
    """A byte of the package's header changed: its summary."""
    data = rpm.path.read_bytes()
    summary = b"Print the vendor or device field"
    altered = tmp_path / rpm.name
    altered.write_bytes(data.replace(summary, summary.upper(), 1))
    assert altered.read_bytes() != data, f"{rpm.name} holds no summary {summary!r} to alter"
    status, said = rpm_checksig(altered, openpgp_key, tmp_path)
    assert status != 0, f"rpm -K accepts an altered {rpm.name}: {said}"


def signed_file(windows_signed, opened):
    """The file osslsigncode checks: the exe in the ZIP, or the MSI."""
    if windows_signed.kind == "zip":
        folder, _ = opened(windows_signed)
        return folder / windows_signed.name.removesuffix(".zip") / "idfield.exe"
    return windows_signed.path


def authenticode_verify(path, ca):
    result = run("osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path), text=True)
    return result.returncode, result.stdout + result.stderr


def test_authenticode_signature_accepted(windows_signed, opened, authenticode_ca):
    path = signed_file(windows_signed, opened)
    status, said = authenticode_verify(path, authenticode_ca)
    assert status == 0, f"osslsigncode verify refuses {path.name}: {said}"


def test_authenticode_signature_refuses_altered_copy(windows_signed, opened, authenticode_ca, tmp_path):
    """The exe with a byte of its code changed; the MSI with a property
    changed, as msibuild changes it."""
    path = signed_file(windows_signed, opened)
    altered = tmp_path / path.name
    altered.write_bytes(path.read_bytes())
    if path.suffix == ".exe":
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
    assert altered.read_bytes() != path.read_bytes(), f"{path.name} was not altered"
    status, said = authenticode_verify(altered, authenticode_ca)
    assert status != 0, f"osslsigncode verify accepts an altered {path.name}: {said}"
