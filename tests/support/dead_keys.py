"""A repository whose keyring holds, beside the living key that signs its
releases, keys that are revoked and one that has expired since the last
publish, and one with signing subkeys (openpgp_keys.make_keys), and the
table of signatures of a next release (openpgp_keys.SIGNATURES and
TOGETHER), the maintainer's and those a thief who kept a copy of the keys
makes: what install.sh and the README's verify block must judge alike.

Made in real time, once per test process (conftest's dead_keys): the keys
are made now, the one that expires living LIFETIME seconds, long enough
for two publishes by tools/repo to end before it lapses (so that what the
repository says of it is "expires at", not "expired"); on a machine too
slow for that, it is all made again with a lifetime twice as long and
twice what the publishes took, up to ATTEMPTS times. Nothing here asserts;
the tests do.
"""
import math
import shutil
import time
from pathlib import Path

from support import releases
from support import version_numbers
from support.artifacts import run
from support.openpgp_keys import LISTED, Keys, expiries, make_keys, revoke_keys, sign_table
from support.served import Repository

LIFETIME = 15
ATTEMPTS = 3
# A publish that fails this close to the key's expiry, or after it, may
# have failed for the expiry.
SLACK = 5

class Overran(Exception):
    pass


class DeadKeys:
    """The scenario in FOLDER, built from the build machine's tarball
    NATIVE_TARBALL (an Artifact) at VERSION and the two versions after it:
    keys by role (openpgp_keys.make_keys), the repository as
    tools/repo published the first version (snapshots[versions[0]]) and
    then the second (snapshots[versions[1]]), the third version's tarball
    and SHA256SUMS (next_release), and a signature of that SHA256SUMS for
    each case of the table (signatures). serve() puts one on 127.0.0.1, at the
    one address the repository was published for."""

    def __init__(self, folder, native_tarball, version):
        self.folder = Path(folder)
        self.versions = [version]
        for _ in range(2):
            self.versions.append(version_numbers.next_version(self.versions[-1]))
        # The server serves what the link points to: each test's copy.
        self.served = self.folder / "served"
        self.served.symlink_to(self.folder)
        self.repository = Repository(self.served)
        self.url = self.repository.url
        lifetime = LIFETIME
        for attempt in range(1, ATTEMPTS + 1):
            started = time.time()
            try:
                self.make(self.folder / f"attempt-{attempt}", native_tarball, lifetime)
                return
            except Overran:
                lifetime = max(2 * lifetime, 2 * math.ceil(time.time() - started))
        raise Overran(f"two publishes took longer than a key's lifetime on each of {ATTEMPTS} runs")

    def make(self, folder, native_tarball, lifetime):
        folder.mkdir()
        maintainer = Keys()
        self.keys = make_keys(maintainer, lifetime)
        thief = maintainer.copy()
        try:
            revoke_keys(maintainer, self.keys)
            env = maintainer.env(*(self.keys[role] for role in LISTED))
            repository = folder / "repo"
            self.snapshots = {}
            for version in self.versions[:2]:
                release = folder / f"release-{version}"
                release.mkdir()
                releases.tarball_at(native_tarball, version, release)
                releases.signed_release(release, version, int(time.time()), keys=env)
                added = self.repository.add(release, keys=env, into=repository)
                if added.returncode != 0 and time.time() >= self.keys["expired"].expires - SLACK:
                    # It may have failed for the key's expiry itself: gpg
                    # will not sign with a key that lapsed since the check.
                    raise Overran()
                if added.returncode != 0:
                    raise RuntimeError(f"tools/repo adding {version}: {added.stderr}")
                self.snapshots[version] = folder / f"repo-{version}"
                shutil.copytree(repository, self.snapshots[version], symlinks=True)
            if time.time() >= self.keys["expired"].expires - 1:
                raise Overran()
            self.next_release = folder / f"release-{self.versions[2]}"
            self.next_release.mkdir()
            tarball = releases.tarball_at(native_tarball, self.versions[2], self.next_release)
            digest = run("sha256sum", tarball.name, cwd=self.next_release, text=True, check=True).stdout
            (self.next_release / "SHA256SUMS").write_text(digest)
            time.sleep(max(0, expiries(self.keys) + 1 - time.time()))
            self.signatures = folder / "signatures"
            self.signatures.mkdir()
            sign_table({"maintainer": maintainer, "thief": thief}, self.keys, self.next_release / "SHA256SUMS",
                       folder / f"release-{self.versions[0]}" / "SHA256SUMS", self.signatures)
        finally:
            maintainer.close()
            thief.close()

    def serve(self, into, version, signature=None, latest=None):
        """A copy, in the folder INTO, of the repository as it was once
        VERSION was published, served in place of the last one; with
        SIGNATURE, the thief's next release added under linux/ with that
        signature of its SHA256SUMS, and linux/latest naming it; with
        LATEST, linux/latest set to that. Returns the copy."""
        copy = Path(into) / f"served-{time.monotonic_ns()}"
        shutil.copytree(self.snapshots[version], copy, symlinks=True)
        if signature:
            folder = copy / "linux" / self.versions[2]
            shutil.copytree(self.next_release, folder)
            shutil.copyfile(self.signatures / f"{signature}.asc", folder / "SHA256SUMS.asc")
            latest = self.versions[2]
        if latest:
            (copy / "linux/latest").write_text(f"{latest}\n")
        self.served.unlink()
        self.served.symlink_to(copy)
        return copy

    def stop(self):
        self.repository.stop()
