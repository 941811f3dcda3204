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

from support import ROOT
from support.openpgp_keys import Keys, revoke


@pytest.fixture(scope="module")
def keys():
    """A GnuPG home with a usable key, one revoked by the certificate gpg
    made with it, one that has expired, and keys with a subkey: a
    certify-only key with a signing subkey, a signing key with one, and a
    signing key with an encryption subkey."""
    keys = Keys()
    made = {name: keys.make(name, lifetime) for name, lifetime in (("usable", None), ("revoked", None), ("expired", 1))}
    for name, usage in (("certify-only", "cert"), ("signing-subkey", "sign"), ("encryption-subkey", "sign")):
        made[name] = keys.make(name, usage=usage)
        keys.add_subkey(made[name], usage="encr" if name == "encryption-subkey" else "sign")
    revoke(keys, made["revoked"])
    time.sleep(2)
    yield keys.home, {name: key.fingerprint for name, key in made.items()}
    keys.close()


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
