"""The release's signatures, each checked by the verifier its users run:
SHA256SUMS.asc by gpgv and by sqv (Sequoia's verifier, which newer apt
uses), the RPMs by rpm -K, the exe and the MSI by osslsigncode against the
certificate's CA. Each must accept the signed file and refuse an altered
copy, and the OpenPGP verifiers refuse another key. Installing the signed
packages is in test_rpm.py (dnf and zypper, no unsigned option) and
test_msi.py (Wine's msiexec). Without keys, these tests skip and say why.
"""
import os

import pytest

import artifacts
from artifacts import run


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


def test_readme_verify_block(sums_signature, signing_key, sums, release, tmp_path):
    """The README's verify block, run line by line as written by a user
    whose GnuPG home is new, in a folder holding what they downloaded: the
    checksums, their signature, the key and one file. The first line
    prints the key's fingerprint, gpg --verify finds a good signature, and
    sha256sum passes the one file and skips the rest."""
    lines = artifacts.readme_lines("verify")
    downloaded = tmp_path / "downloads"
    downloaded.mkdir()
    one = next(a for a in release.artifacts if a.kind == "tarball")
    for path in (sums.path, sums_signature.path, signing_key.path, one.path):
        (downloaded / path.name).write_bytes(path.read_bytes())
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    said = {}
    for line in lines:
        result = run("bash", "-c", line, cwd=downloaded, env={**os.environ, "GNUPGHOME": str(home)}, text=True)
        assert result.returncode == 0, f"{line}: status {result.returncode}: {result.stderr}"
        said[line] = result.stdout + result.stderr

    def output_of(start):
        found = [text for line, text in said.items() if line.startswith(start)]
        assert found, f"the README's verify block has no {start} line: {lines}"
        return found[0]
    assert release.openpgp_key in output_of("gpg --show-keys").replace(" ", ""), \
        f"gpg --show-keys does not print the fingerprint {release.openpgp_key}: {output_of('gpg --show-keys')}"
    assert "Good signature" in output_of("gpg --verify"), f"gpg --verify: {output_of('gpg --verify')}"
    assert output_of("sha256sum").strip() == f"{one.name}: OK", f"sha256sum said {output_of('sha256sum')!r}"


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
