"""Whether a key can sign (lib/idfield_release/keys.py), which the start
stage, tools/rebuild and tools/repo ask: a usable key gives its
fingerprint, though it has an encryption subkey; a revoked, an expired and
an unknown key, one with a subkey that can sign, and a certify-only key
signing through a subkey are refused as a release's key, status 1, saying
which. A rebuilder's key, which signs in-toto links, may sign through a
subkey."""
import subprocess
import time

import pytest

from test_release import ROOT


def gpg(home, *args):
    return subprocess.run(["gpg", "--batch", "--quiet", *args], env={"GNUPGHOME": str(home)},
                          capture_output=True, text=True, check=True)


def fingerprint(home, who):
    listing = gpg(home, "--with-colons", "--list-secret-keys", who).stdout.splitlines()
    return next(line.split(":")[9] for line in listing if line.startswith("fpr:"))


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """A GnuPG home with a usable key, one revoked by the certificate gpg
    made with it, one that has expired, and keys with a subkey: a
    certify-only key with a signing subkey, a signing key with one, and a
    signing key with an encryption subkey."""
    home = tmp_path_factory.mktemp("gnupg")
    home.chmod(0o700)
    found = {}
    for name, expiry in (("usable", "never"), ("revoked", "never"), ("expired", "seconds=1")):
        gpg(home, "--passphrase", "", "--quick-generate-key", f"{name} <{name}@example.invalid>", "rsa2048",
            "sign", expiry)
        found[name] = fingerprint(home, f"<{name}@example.invalid>")
    for name, usage in (("certify-only", "cert"), ("signing-subkey", "sign"), ("encryption-subkey", "sign")):
        gpg(home, "--passphrase", "", "--quick-generate-key", f"{name} <{name}@example.invalid>", "rsa2048",
            usage, "never")
        found[name] = fingerprint(home, f"<{name}@example.invalid>")
        subkey_usage = "encr" if name == "encryption-subkey" else "sign"
        gpg(home, "--passphrase", "", "--quick-add-key", found[name], "rsa2048", subkey_usage, "never")
    certificate = (home / "openpgp-revocs.d" / f"{found['revoked']}.rev").read_text()
    (home / "revocation.asc").write_text(certificate.replace(":-----BEGIN", "-----BEGIN"))
    gpg(home, "--import", str(home / "revocation.asc"))
    time.sleep(2)
    yield home, found
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env={"GNUPGHOME": str(home)})


@pytest.mark.parametrize("key, status, said, links_status", [
    ("usable", 0, "", 0), ("revoked", 1, "is revoked", 1), ("expired", 1, "has expired", 1),
    ("unknown", 1, "is no secret key", 1), ("encryption-subkey", 0, "", 0),
    ("signing-subkey", 1, "has a subkey that can sign", 0), ("certify-only", 1, "primary key cannot sign", 0)])
@pytest.mark.parametrize("command", ["can-sign", "can-sign-links"])
def test_signing_key(keys, key, status, said, links_status, command):
    home, found = keys
    asked = found.get(key, "0123456789ABCDEF0123456789ABCDEF01234567")
    if command == "can-sign-links":
        status, said = links_status, said if links_status else ""
    result = subprocess.run(["/usr/bin/python3", "-m", "idfield_release.keys", command, asked],
                            env={"GNUPGHOME": str(home), "PATH": "/usr/bin:/bin", "PYTHONPATH": str(ROOT / "lib")},
                            capture_output=True, text=True)
    assert result.returncode == status and said in result.stderr, \
        f"{command} {key}: {result.returncode} {result.stderr}"
    if status == 0:
        assert result.stdout == asked + "\n"
