"""The OpenPGP keys that sign releases and the package repository, as gpg
sees them in the GnuPG home GNUPGHOME names (or gpg's default): whether a
key can sign a release, the standing table check-signature.sh reads (each
key's expiry and whether it is revoked), the keyring users are given, and
signing with them. The start stage asks it of IDFIELD_GPG_KEY's first key
before anything is built, tools/rebuild of the rebuilder's key, and
tools/repo of every key IDFIELD_GPG_KEY names.

  python3 -m idfield_release.keys can-sign KEY
      prints the fingerprint of the key KEY names (a fingerprint or key
      id) when it can sign a release; otherwise says why not, status 1
  python3 -m idfield_release.keys can-sign-links KEY
      the same for a rebuilder's key, which signs in-toto links: a
      signing subkey is allowed
"""
import os
import subprocess
import sys
import tempfile

HOME = "the GnuPG home (GNUPGHOME, or ~/.gnupg)"


class CannotSign(Exception):
    pass


def gpg(*arguments, **options):
    return subprocess.run(["gpg", "--batch", *arguments], capture_output=True, check=True, **options).stdout


def colons(*arguments):
    """gpg's --with-colons listing: its lines' fields."""
    return [line.split(":") for line in gpg("--with-colons", *arguments, text=True).splitlines()]


def primary(key):
    """KEY's primary key alone, as gpg names it: what signs and what users
    are given (no subkey), so that gpgv and sqv judge the same key."""
    return f"{key}!"


def is_known(key):
    """Whether the GnuPG home holds the public key KEY names."""
    return subprocess.run(["gpg", "--batch", "--quiet", "--list-keys", "--", key], capture_output=True).returncode == 0


def signing_fingerprint(key, subkeys_may_sign=False):
    """The fingerprint of the key KEY names, when the GnuPG home holds its
    secret part and it can sign now: releases are signed by the primary
    key itself, never a subkey (the keyrings users get hold primary keys
    alone, and skopeo signs an image with a signing subkey when there is
    one), so it must have no subkey that can sign, unless SUBKEYS_MAY_SIGN
    (an in-toto link, which gpg may sign with either). CannotSign says
    why not."""
    try:
        listing = colons("--list-secret-keys", "--", key)
    except subprocess.CalledProcessError:
        raise CannotSign(f"{key} is no secret key in {HOME}") from None
    # The first key's lines: sec, then its fpr, uid and ssb lines.
    block = [listing[0]] if listing and listing[0][0] == "sec" else []
    for fields in listing[1:]:
        if fields[0] == "sec":
            break
        block.append(fields)
    if not block:
        raise CannotSign(f"{key} is no secret key in {HOME}")
    # The primary key's validity (field 2) and its usable capabilities
    # (field 12: gpg writes them in capitals only when the key can use them
    # now; lowercase, its own). A subkey's field 12 holds its own
    # capabilities, its field 2 an "e" or "r" when it has expired or is
    # revoked.
    validity, capabilities = block[0][1], block[0][11]
    fingerprint = next(fields[9] for fields in block if fields[0] == "fpr")
    signing_subkeys = [fields for fields in block if fields[0] == "ssb" and "s" in fields[11]
                       and fields[1] not in ("e", "r")]
    if validity == "r":
        raise CannotSign(f"{key} is revoked")
    if validity == "e":
        raise CannotSign(f"{key} has expired")
    if subkeys_may_sign:
        if "S" not in capabilities:
            raise CannotSign(f"{key} has no key that can sign (its capabilities: {capabilities})")
        return fingerprint
    if "s" not in capabilities or "S" not in capabilities:
        raise CannotSign(f"{key}'s primary key cannot sign (its capabilities: {capabilities})")
    if signing_subkeys:
        raise CannotSign(f"{key} has a subkey that can sign: releases are signed by the primary key alone; "
                         "revoke the subkey")
    return fingerprint


def standing(keys):
    """Whether each of KEYS can sign, as check-signature.sh reads it: a line
    per key, "FINGERPRINT EXPIRY REVOKED" (EXPIRY 0: none)."""
    lines, primary_key = [], None
    for fields in colons("--list-keys", "--", *keys):
        if fields[0] == "pub":
            primary_key = fields
        elif fields[0] == "fpr" and primary_key:
            lines.append(f"{fields[9]} {primary_key[6] or 0} {'yes' if primary_key[1] == 'r' else 'no'}\n")
            primary_key = None
    return "".join(lines)


def read_standing(text):
    """standing()'s lines: fingerprint to (expiry, revoked)."""
    return {fields[0]: (int(fields[1]), fields[2] == "yes") for fields in (line.split() for line in text.splitlines())}


def keyring(keys, armor=False):
    """KEYS' primary keys, with their revocations, as users are given them:
    a binary keyring, or armoured."""
    return gpg("--quiet", *(["--armor"] if armor else []), "--export", "--", *map(primary, keys))


def shown(keyring_path):
    """The primary keys of the OpenPGP keyring file at KEYRING_PATH, as gpg
    shows them: fingerprint, first user id, whether revoked, and its expiry
    (seconds since 1970, or None); no key for a file gpg cannot read."""
    with tempfile.TemporaryDirectory() as home:
        listing = subprocess.run(["gpg", "--batch", "--with-colons", "--show-keys", str(keyring_path)],
                                 capture_output=True, text=True, env={**os.environ, "GNUPGHOME": home}).stdout
    found = []
    for fields in (line.split(":") for line in listing.splitlines()):
        if fields[0] == "pub":
            found.append({"revoked": fields[1] == "r", "expires": int(fields[6]) if fields[6] else None})
        elif fields[0] == "fpr" and found and "fingerprint" not in found[-1]:
            found[-1]["fingerprint"] = fields[9]
        elif fields[0] == "uid" and found and "user" not in found[-1]:
            found[-1]["user"] = fields[9].replace("\\x3a", ":")
    return found


def fingerprints(keyring_path):
    """The primary keys' fingerprints of the OpenPGP keyring file at
    KEYRING_PATH."""
    return [key["fingerprint"] for key in shown(keyring_path)]


def sign(signers, how, output, signed):
    """The file SIGNED signed by each of SIGNERS' primary keys, with SHA-256,
    into OUTPUT; HOW: gpg's options for the kind of signature."""
    chosen = [word for key in signers for word in ("--local-user", primary(key))]
    subprocess.run(["gpg", "--batch", "--yes", "--quiet", *chosen, "--digest-algo", "SHA256", *how,
                    "--output", str(output), str(signed)], check=True)


def main():
    commands = {"can-sign": False, "can-sign-links": True}
    if len(sys.argv) != 3 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        print(signing_fingerprint(sys.argv[2], subkeys_may_sign=commands[sys.argv[1]]))
    except CannotSign as why:
        sys.exit(str(why))


if __name__ == "__main__":
    main()
