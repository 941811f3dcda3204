"""lib/signing-key, which tools/dist and tools/repo ask whether a key can
sign: a usable key gives its fingerprint, though it has an encryption
subkey; a revoked, an expired and an unknown key, one with a subkey that
can sign, and a certify-only key signing through a subkey are refused,
status 1, saying which."""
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


@pytest.mark.parametrize("key, status, said", [("usable", 0, ""), ("revoked", 1, "is revoked"),
                                               ("expired", 1, "has expired"),
                                               ("unknown", 1, "is no secret key"),
                                               ("encryption-subkey", 0, ""),
                                               ("signing-subkey", 1, "has a subkey that can sign"),
                                               ("certify-only", 1, "primary key cannot sign")])
def test_signing_key(keys, key, status, said):
    home, found = keys
    asked = found.get(key, "0123456789ABCDEF0123456789ABCDEF01234567")
    result = subprocess.run(["bash", str(ROOT / "lib" / "signing-key"), asked], env={"GNUPGHOME": str(home)},
                            capture_output=True, text=True)
    assert result.returncode == status and said in result.stderr, f"{key}: {result.returncode} {result.stderr}"
    if status == 0:
        assert result.stdout == asked + "\n"
