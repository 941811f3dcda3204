"""OpenPGP keys made now for one test, in a GnuPG home of its own, as the
release checks and the release tools' tests make them: keys that expire
in real time, revocations as a maintainer imports them, and signatures
as whoever holds a key's secret part can make them, dated when they like."""
import base64
import shutil
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from support import run


@dataclass
class Key:
    fingerprint: str
    expires: int
    created: int


class Keys:
    """A GnuPG home of the test's own, for keys made now, at a short path:
    gpg-agent's sockets go in the home where /run/user/UID is missing (a
    new system), and a socket's path may not pass 107 bytes."""

    def __init__(self):
        self.home = Path(tempfile.mkdtemp(prefix="gnupg-", dir="/tmp"))

    def gpg(self, *args):
        return run("gpg", "--batch", "--quiet", *args, env={"GNUPGHOME": str(self.home)}, text=True, check=True)

    def make(self, name, lifetime=None, usage="sign", at=None):
        """A new key for USAGE (sign, or cert for a key that certifies
        alone) that expires LIFETIME seconds from its making, or never;
        made AT (seconds since 1970) or now."""
        faked = ["--faked-system-time", f"{int(at)}!"] if at else []
        self.gpg(*faked, "--passphrase", "", "--quick-generate-key", f"{name} <{name}@example.invalid>", "rsa2048",
                 usage, f"seconds={lifetime}" if lifetime else "never")
        return self.read(f"<{name}@example.invalid>")

    def read(self, who):
        listing = self.gpg("--with-colons", "--list-secret-keys", who).stdout.splitlines()
        sec = next(line.split(":") for line in listing if line.startswith("sec:"))
        fingerprint = next(line.split(":")[9] for line in listing if line.startswith("fpr:"))
        return Key(fingerprint, int(sec[6] or 0), int(sec[5]))

    def add_subkey(self, key, lifetime=None, usage="sign"):
        """A new subkey of KEY for USAGE (sign, or encr) that expires
        LIFETIME seconds from now, or never (gpg --quick-add-key)."""
        self.gpg("--passphrase", "", "--quick-add-key", key.fingerprint, "rsa2048", usage,
                 f"seconds={lifetime}" if lifetime else "never")
        listing = self.gpg("--with-colons", "--list-keys", key.fingerprint).stdout.splitlines()
        last = max(i for i, line in enumerate(listing) if line.startswith("sub:"))
        sub = listing[last].split(":")
        return Key(listing[last + 1].split(":")[9], int(sub[6] or 0), int(sub[5]))

    def revoke_subkey(self, key, subkey, reason):
        """Revokes the subkey SUBKEY of KEY for REASON, "superseded" (a
        soft revocation) or "compromised", through gpg's key editor: the
        moment before."""
        code = {"compromised": 1, "superseded": 2}[reason]
        moment = time.time()
        run("gpg", "--batch", "--command-fd", "0", "--pinentry-mode", "loopback", "--passphrase", "", "--edit-key",
            key.fingerprint, input=f"key {subkey.fingerprint}\nrevkey\ny\n{code}\n{reason}\n\ny\nsave\n",
            env={"GNUPGHOME": str(self.home)}, text=True, check=True)
        listing = self.gpg("--with-colons", "--list-keys", key.fingerprint).stdout.splitlines()
        fingerprints = [line.split(":")[9] for line in listing if line.startswith("fpr:")]
        subs = [line for line in listing if line.startswith("sub:")]
        assert subs[fingerprints.index(subkey.fingerprint) - 1].startswith("sub:r:"), \
            f"gpg does not show the subkey {subkey.fingerprint} revoked"
        return moment

    def extend(self, key, lifetime):
        """The key's expiry moved to LIFETIME seconds from now."""
        self.gpg("--quick-set-expire", key.fingerprint, f"seconds={lifetime}")
        return self.read(key.fingerprint)

    def env(self, *keys):
        """What tools/repo and pipeline/sign/run read: the home and the keys, the
        first the one new releases are signed with."""
        return {"GNUPGHOME": str(self.home), "IDFIELD_GPG_KEY": " ".join(k.fingerprint for k in keys)}

    def copy(self):
        """Another home holding the same keys as they are now: what a thief
        who copied this one holds."""
        other = Keys()
        shutil.copytree(self.home, other.home, ignore=shutil.ignore_patterns("S.*"), dirs_exist_ok=True)
        return other

    def export(self, path, *keys):
        """The public KEYS, as they are now (with any revocation), into the
        binary keyring file PATH."""
        Path(path).write_bytes(run("gpg", "--batch", "--export", *(k.fingerprint for k in keys),
                                   env={"GNUPGHOME": str(self.home)}, check=True).stdout)
        return path

    def sign(self, key, signed, signature, at=None, digest="SHA256"):
        """A detached armoured signature of the file SIGNED by KEY itself
        (a primary key or a subkey, "!": not a subkey gpg would pick) into
        SIGNATURE, dated AT (seconds since 1970) or now, by the DIGEST."""
        faked = ["--faked-system-time", f"{int(at)}!"] if at else []
        self.gpg("--yes", *faked, "--local-user", f"{key.fingerprint}!", "--digest-algo", digest, "--armor",
                 "--detach-sign", "--output", str(signature), str(signed))
        return signature

    def close(self):
        run("gpgconf", "--kill", "gpg-agent", env={"GNUPGHOME": str(self.home)})
        shutil.rmtree(self.home, ignore_errors=True)


def revoke(keys, key):
    """Imports the revocation certificate gpg made with KEY ("no reason"
    given, which verifiers take as a hard revocation): the moment before."""
    certificate = (keys.home / "openpgp-revocs.d" / f"{key.fingerprint}.rev").read_text()
    # gpg guards the certificate against a mistaken import with a colon.
    armoured = certificate.replace(":-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----")
    return import_revocation(keys, key, armoured)


def supersede(keys, key):
    """Revokes KEY as "superseded", a soft revocation, which a verifier
    may honour only for signatures dated after it: the moment before.
    gpg asks its questions on a terminal alone, which script gives it."""
    certificate = keys.home / "superseded.rev"
    answers = "y\n2\nsuperseded by a new key\n\ny\n"  # revoke; reason 2; a note; its end; confirmed
    run("script", "-qec", f"gpg --command-fd 0 --pinentry-mode loopback --passphrase '' --yes --armor "
        f"--output {certificate} --gen-revoke {key.fingerprint}", "/dev/null", input=answers, text=True,
        env={"GNUPGHOME": str(keys.home), "PATH": "/usr/bin:/bin"}, check=True)
    return import_revocation(keys, key, certificate.read_text())


def import_revocation(keys, key, armoured):
    path = keys.home / "revocation.asc"
    path.write_text(armoured)
    moment = time.time()
    keys.gpg("--import", str(path))
    listing = keys.gpg("--with-colons", "--list-keys", key.fingerprint).stdout.splitlines()
    assert any(line.startswith("pub:r:") for line in listing), f"gpg does not show {key.fingerprint} revoked"
    return moment



def armoured_together(signatures, into):
    """One armoured block holding every signature of the armoured files
    SIGNATURES, in order, into the file INTO: what a signer who adds a
    signature to a file makes."""
    packets = b"".join(dearmoured(Path(path).read_text()) for path in signatures)
    text = base64.b64encode(packets).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    checksum = base64.b64encode(crc24(packets).to_bytes(3, "big")).decode()
    Path(into).write_text("-----BEGIN PGP SIGNATURE-----\n\n" + "\n".join(lines) + f"\n={checksum}\n"
                          "-----END PGP SIGNATURE-----\n")
    return into


def dearmoured(text):
    """The packets of one armoured block: its lines after the headers' blank
    line, before the checksum."""
    body = text.split("\n\n", 1)[1].split("\n=", 1)[0]
    return base64.b64decode("".join(body.split()))


def crc24(data):
    """OpenPGP's armour checksum (RFC 4880, 6.1)."""
    crc = 0xB704CE
    for byte in data:
        crc ^= byte << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


# The table of signatures of a release's SHA256SUMS that install.sh's and
# tools/repo's check, with gpgv and with sqv, and the README's verify block
# must each judge alike: who signs (the maintainer's home, or the thief's
# copy of it from before the revocations and the expiries), with which key
# of make_keys, when ("now"; "before": at the key's making, before its
# revocation or expiry; "tomorrow"), by which digest, and the words a
# refusal must hold (None: accepted). A key that has expired signs "now"
# from the thief's copy, extended.
SIGNATURES = {
    "living-key": ("maintainer", "living", "now", "SHA256", None),
    "living-subkey": ("maintainer", "subkey", "now", "SHA256", "unknown key"),
    "expired-subkey-dated-before": ("thief", "expired-subkey", "before", "SHA256", "unknown key"),
    "superseded-subkey-dated-before": ("thief", "superseded-subkey", "before", "SHA256", "unknown key"),
    "compromised-subkey": ("thief", "compromised-subkey", "now", "SHA256", "unknown key"),
    "revoked-now": ("thief", "revoked", "now", "SHA256", "revoked key"),
    "revoked-dated-before": ("thief", "revoked", "before", "SHA256", "revoked key"),
    "superseded-now": ("thief", "superseded", "now", "SHA256", "revoked key"),
    "superseded-dated-before": ("thief", "superseded", "before", "SHA256", "revoked key"),
    "expired-now": ("thief", "expired", "now", "SHA256", "expired key"),
    "expired-dated-before": ("thief", "expired", "before", "SHA256", "expired key"),
    "unknown-key": ("maintainer", "unknown", "now", "SHA256", "unknown key"),
    "sha1": ("maintainer", "living", "now", "SHA1", "weak digest"),
    "dated-tomorrow": ("maintainer", "living", "tomorrow", "SHA256", "dated in the future"),
}
# Files of several signatures of the table ("of-another-file": the living
# key's of another file), in one armoured block, or for "two-blocks" a
# block each, and the words their refusal must hold.
TOGETHER = {
    "good-and-bad": (("living-key", "of-another-file"), "more than one signature"),
    "good-and-unknown": (("living-key", "unknown-key"), "more than one signature"),
    "good-and-revoked": (("living-key", "revoked-now"), "more than one signature"),
    "two-blocks": (("living-key", "living-key"), "not one armoured signature"),
}
REFUSALS = {**{case: row[4] for case, row in SIGNATURES.items()},
            **{case: row[1] for case, row in TOGETHER.items()}}
# The keys a repository of the table lists, the first signing its
# releases; "unknown" it is not given.
LISTED = ("living", "revoked", "superseded", "expired", "subkeyed")


def make_keys(keys, lifetime):
    """In the home KEYS, the table's keys by role: "expired" and the
    subkey "expired-subkey" living LIFETIME seconds; "living", "revoked",
    "superseded", "unknown"; and "subkeyed", whose signing subkeys are
    "subkey", "superseded-subkey" and "compromised-subkey". Copy the home
    for the thief, then revoke_keys()."""
    made = {"expired": keys.make("expired", lifetime)}
    for role in ("living", "revoked", "superseded", "unknown", "subkeyed"):
        made[role] = keys.make(role)
    made["expired-subkey"] = keys.add_subkey(made["subkeyed"], lifetime)
    for role in ("superseded-subkey", "compromised-subkey", "subkey"):
        made[role] = keys.add_subkey(made["subkeyed"])
    return made


def revoke_keys(keys, made):
    """The revocations, a second clear of every key's making (a signature
    "before" is dated at its key's making): "revoked" hard, "superseded"
    soft, and the subkeys for their reasons."""
    time.sleep(max(0, max(k.created for k in made.values()) + 2 - time.time()))
    revoke(keys, made["revoked"])
    supersede(keys, made["superseded"])
    for reason in ("superseded", "compromised"):
        keys.revoke_subkey(made["subkeyed"], made[f"{reason}-subkey"], reason)


def expiries(made):
    """When the last of the keys that expire has expired."""
    return max(made[role].expires for role in ("expired", "expired-subkey"))


def sign_table(homes, made, signed, elsewhere, into):
    """Every signature of SIGNATURES and TOGETHER of the file SIGNED, as
    CASE.asc in the folder INTO, HOMES the maintainer's and the thief's by
    name, ELSEWHERE another file. Once the keys have expired."""
    for case, (who, role, when, digest, _) in SIGNATURES.items():
        if (who, role, when) == ("thief", "expired", "now"):
            homes["thief"].extend(made["expired"], 3600)
        at = {"before": made[role].created, "tomorrow": time.time() + 86400}.get(when)
        homes[who].sign(made[role], signed, Path(into) / f"{case}.asc", at, digest)
    homes["maintainer"].sign(made["living"], elsewhere, Path(into) / "of-another-file.asc")
    for case, (parts, _) in TOGETHER.items():
        paths = [Path(into) / f"{part}.asc" for part in parts]
        if case == "two-blocks":
            (Path(into) / f"{case}.asc").write_text("".join(path.read_text() for path in paths))
        else:
            armoured_together(paths, Path(into) / f"{case}.asc")


def named_by(case):
    """The role of the primary key a case's signature names, as the release
    notes would give its fingerprint."""
    role = SIGNATURES[case][1] if case in SIGNATURES else "living"
    return "subkeyed" if "subkey" in role else role
