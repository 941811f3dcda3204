"""A signed release's provenance, checked as a user checks it: the
README's provenance block (Debian's in-toto-verify, no network) in a
download folder holding a copy of the release, its links, the rebuilder's
link that tools/rebuild wrote in the clone of tests/release/rebuild (the
one rebuild CI makes, compared by test_reproducible.py too), and the
repository's keyring. It passes the true release, and refuses each
tampering of a copy with in-toto's own error; tools/rebuild writes no link
for a release it does not reproduce; and a revoked or expired key's
layout is refused as its SHA256SUMS is. The unsigned rebuild's lack of
provenance is in test_reproducible.py."""
import json
import os
import shutil
import time

import pytest
from in_toto.models.metadata import Metablock

from support import served
from support.artifacts import readme_lines, run
from support.openpgp_keys import Keys, revoke


def rebuild_in_clone(rebuilt, dist):
    """tools/rebuild --built DIST in the rebuild's clone, as its rebuilder
    runs it, with the rebuilder's key of the environment."""
    clone = rebuilt.resolve().parent.parent
    return run("bash", str(clone / "tools" / "rebuild"), "--built", str(dist), text=True,
               env={**os.environ, "PYTHONPATH": ""})


@pytest.fixture(scope="session")
def rebuilt_release(release, rebuilt, tmp_path_factory):
    """A copy of the release folder holding the rebuilder's link beside
    the stages' links."""
    if not release.openpgp_key:
        pytest.skip("the release is not signed with OpenPGP: it has no provenance")
    if not os.environ.get("IDFIELD_REBUILDER_KEY"):
        pytest.fail("IDFIELD_REBUILDER_KEY is not set (tests/release/throwaway-keys sets it)", pytrace=False)
    folder = tmp_path_factory.mktemp("rebuilt-release") / "dist"
    shutil.copytree(release.dist, folder)
    made = rebuild_in_clone(rebuilt, folder)
    assert made.returncode == 0, f"tools/rebuild --built: {made.stdout}{made.stderr}"
    return folder


@pytest.fixture
def download(rebuilt_release, openpgp_key, tmp_path):
    """A user's download folder: the release with its links, and the
    repository's keyring, which the verify block fetched."""
    folder = tmp_path / "download"
    shutil.copytree(rebuilt_release, folder)
    shutil.copyfile(openpgp_key, folder / "idfield-archive-keyring.pgp")
    return folder


def user_block(name, release, fingerprint, skip):
    """The README block NAME as a user runs it, FINGERPRINT and VERSION
    filled in, without its first line, SKIP, which the machine has done."""
    lines = readme_lines(name)
    assert lines[0] == skip, f"the README's {name} block begins {lines[0]!r}, not {skip!r}"
    return [line.replace("FINGERPRINT", fingerprint).replace("VERSION", release.version) for line in lines[1:]]


def provenance_block(release, fingerprint):
    assert shutil.which("in-toto-verify"), "no in-toto-verify: bash tools/setup checks installs Debian's in-toto"
    return user_block("provenance", release, fingerprint, "sudo apt-get install --no-install-recommends in-toto")


def run_block(lines, folder, tmp_path):
    """LINES run by sh -e in FOLDER, mktemp's folders in TMP_PATH; what it
    said."""
    result = run("sh", "-ec", "\n".join(lines), cwd=folder, text=True,
                 env={**os.environ, "TMPDIR": str(tmp_path), "GNUPGHOME": str(tmp_path / "no-home")})
    for home in tmp_path.glob("tmp.*"):
        run("gpgconf", "--homedir", str(home), "--kill", "all")
    return result


def test_readme_provenance_block_passes_the_release(download, release, tmp_path):
    result = run_block(provenance_block(release, release.openpgp_key), download, tmp_path)
    assert result.returncode == 0, f"the README's provenance block: status {result.returncode}:\n" \
        f"{result.stdout}{result.stderr}"


def flip_byte(path, at=0.5):
    data = bytearray(path.read_bytes())
    data[int(len(data) * at)] ^= 0x01
    path.write_bytes(bytes(data))


def link_path(folder, step):
    (path,) = folder.glob(f"{step}.*.link")
    return path


def edit_link(folder, step, change, home):
    """The link of STEP as CHANGE(signed part) makes it; signed again with
    the key that signed it, in the GnuPG home HOME, or not."""
    path = link_path(folder, step)
    block = Metablock.load(str(path))
    change(block.signed)
    if home:
        keyid = block.signatures[0]["keyid"]
        block.signatures = []
        block.sign_gpg(keyid, gpg_home=home)
    block.dump(str(path))


def one_of(release, kind):
    return next(a.name for a in release.artifacts if a.kind == kind)


def tarball_byte(folder, release, _):
    flip_byte(folder / one_of(release, "tarball"))
    return one_of(release, "tarball")


def rpm_byte(folder, release, _):
    flip_byte(folder / one_of(release, "rpm"))
    return one_of(release, "rpm")


def link_byte(folder, release, _):
    """A digit of a product's digest in the last stage's link, its
    signature left: JSON still."""
    path = link_path(folder, "sign-sums")
    text = path.read_text()
    digest = json.loads(text)["signed"]["products"][f"build/dist/{one_of(release, 'tarball')}"]["sha256"]
    path.write_text(text.replace(digest, digest[:10] + ("0" if digest[10] != "0" else "1") + digest[11:]))
    return "sign-sums"


def link_removed(folder, release, _):
    link_path(folder, "binaries").unlink()
    return "binaries"


def rebuild_link_removed(folder, release, _):
    link_path(folder, "rebuild").unlink()
    return "rebuild"


def layout_re_signed(folder, release, tmp_path):
    """The layout signed by another key in place of the release key."""
    keys = Keys()
    try:
        other = keys.make("another")
        path = folder / f"idfield-{release.version}.layout"
        block = Metablock.load(str(path))
        block.signatures = []
        block.sign_gpg(other.fingerprint.lower(), gpg_home=str(keys.home))
        block.dump(str(path))
    finally:
        keys.close()
    return release.openpgp_key.lower()


def rebuild_differs(folder, release, _):
    """A rebuilder's link, signed with their own key, whose build of a
    tarball differs from the release's."""
    name = f"build/dist/{one_of(release, 'tarball')}"

    def change(link):
        link.products[name] = {"sha256": "0" * 64}
    edit_link(folder, "rebuild", change, os.environ.get("GNUPGHOME"))
    return "rebuild"


# Each tampering of a copy of the download folder, and the error
# in-toto-verify names for it.
TAMPERINGS = {
    "tarball-byte": (tarball_byte, "RuleVerificationError"),
    "rpm-byte": (rpm_byte, "RuleVerificationError"),
    "link-byte": (link_byte, "ThresholdVerificationError"),
    "link-removed": (link_removed, "LinkNotFoundError"),
    "rebuild-link-removed": (rebuild_link_removed, "LinkNotFoundError"),
    "layout-re-signed": (layout_re_signed, "SignatureVerificationError"),
    "rebuild-product-differs": (rebuild_differs, "RuleVerificationError"),
}


@pytest.mark.parametrize("tampering", TAMPERINGS)
def test_readme_provenance_block_refuses_a_tampered_copy(tampering, download, release, tmp_path):
    tamper, error = TAMPERINGS[tampering]
    what = tamper(download, release, tmp_path)
    result = run_block(provenance_block(release, release.openpgp_key), download, tmp_path)
    said = result.stdout + result.stderr
    assert result.returncode == 1, f"in-toto-verify, status {result.returncode}, on a copy with {tampering}:\n{said}"
    assert error in said and what in said, f"in-toto-verify does not name {error} and {what}:\n{said[:3000]}"


def test_rebuild_refuses_a_release_it_does_not_reproduce(release, rebuilt, tmp_path):
    """tools/rebuild on a copy whose tarball differs by one byte: status 1,
    the tarball named, no link written."""
    if not os.environ.get("IDFIELD_REBUILDER_KEY"):
        pytest.fail("IDFIELD_REBUILDER_KEY is not set (tests/release/throwaway-keys sets it)", pytrace=False)
    folder = tmp_path / "dist"
    shutil.copytree(release.dist, folder)
    tarball = one_of(release, "tarball")
    flip_byte(folder / tarball)
    made = rebuild_in_clone(rebuilt, folder)
    assert made.returncode == 1 and f"does not reproduce {tarball}" in made.stderr, \
        f"tools/rebuild, status {made.returncode}: {made.stdout}{made.stderr}"
    assert not list(folder.glob("rebuild.*.link")), "tools/rebuild wrote a link all the same"


# How long the expiring key lives: long enough to sign the layout and
# SHA256SUMS, short enough to wait for; on a machine too slow for that it
# is all made again with twice the time, up to ATTEMPTS times.
LIFETIME = 8
ATTEMPTS = 3


def dead_key_release(death, folder, release):
    """A thief's copy of a release in FOLDER: its layout and SHA256SUMS
    signed by a key that is revoked, or expires, with a keyring of it
    carrying that; the key."""
    lifetime = LIFETIME
    for _ in range(ATTEMPTS):
        keys = Keys()
        try:
            key = keys.make(f"{death}-key", lifetime if death == "expired" else None)
            layout = folder / f"idfield-{release.version}.layout"
            block = Metablock.load(str(layout))
            block.signatures = []
            block.sign_gpg(key.fingerprint.lower(), gpg_home=str(keys.home))
            block.dump(str(layout))
            sums = folder / "SHA256SUMS"
            digest = run("sha256sum", str(layout), text=True).stdout.split()[0]
            sums.write_text("".join(f"{digest}  {layout.name}\n" if line.endswith(f"  {layout.name}\n") else line
                                    for line in sums.read_text().splitlines(keepends=True)))
            keys.sign(key, sums, folder / "SHA256SUMS.asc")
            if death == "revoked":
                revoke(keys, key)
            keys.export(folder / "idfield-archive-keyring.pgp", key)
        finally:
            keys.close()
        if death == "revoked" or time.time() < key.expires - 1:
            return key
        lifetime *= 2
    pytest.fail(f"signing took longer than a key's lifetime {ATTEMPTS} times", pytrace=False)


@pytest.mark.parametrize("death", ["revoked", "expired"])
def test_dead_keys_layout_refused_as_its_sums_are(death, download, release, tmp_path):
    """A thief's copy of a dead key signs the layout and SHA256SUMS of a
    release (the keyring carrying the revocation or the expiry): the verify
    block, which comes first, refuses it. in-toto-verify refuses an expired
    key's layout itself (KeyExpirationError), but knows nothing of
    revocation."""
    key = dead_key_release(death, download, release)
    if death == "expired":
        # A margin: gpgv was seen to take the key as living a second after its expiry.
        time.sleep(max(0, key.expires - time.time() + 3))
    verify = user_block("verify", release, key.fingerprint, "curl -fsSLO REPO_URL/idfield-archive-keyring.pgp")
    result = run_block(verify + provenance_block(release, key.fingerprint), download, tmp_path)
    status_word = {"revoked": "REVKEYSIG", "expired": "EXPKEYSIG"}[death]
    assert result.returncode != 0 and status_word in (download / "SHA256SUMS.status").read_text(), \
        f"the verify and provenance blocks, status {result.returncode}, on a {death} key's release:\n" \
        f"{result.stdout}{result.stderr}"
    if death == "expired":
        alone = run_block(provenance_block(release, key.fingerprint), download, tmp_path)
        assert alone.returncode == 1 and "KeyExpirationError" in alone.stdout + alone.stderr, \
            f"in-toto-verify on an expired key's layout, status {alone.returncode}: {alone.stdout}{alone.stderr}"


def test_published_version_takes_a_rebuilders_link(rebuilt_release, release, tmp_path):
    """tools/repo publishes the layout and links beside the version, and a
    rebuilder's link given later with the same release; a forged one,
    whose products differ, is refused, and the repository is left as it
    was."""
    repository = served.Repository(tmp_path / "repo")
    try:
        first = tmp_path / "first"
        shutil.copytree(rebuilt_release, first)
        link_path(first, "rebuild").unlink()
        added = repository.add(first)
        assert added.returncode == 0, f"tools/repo without the rebuild's link: {added.stderr}"
        assert "no rebuild's link yet" in added.stdout, added.stdout
        folder = repository.folder / "releases" / release.version
        published = {path.name for path in folder.iterdir()}
        wanted = {f"idfield-{release.version}.layout"} | {path.name for path in first.glob("*.link")}
        assert wanted <= published, f"releases/{release.version} lacks {sorted(wanted - published)}"
        forged = tmp_path / "forged"
        shutil.copytree(rebuilt_release, forged)
        rebuild_differs(forged, release, tmp_path)
        refused = repository.add(forged)
        assert refused.returncode == 1 and "RuleVerificationError" in refused.stderr, \
            f"tools/repo with a forged rebuild's link, status {refused.returncode}: {refused.stderr[:3000]}"
        assert not list(folder.glob("rebuild.*.link")), "tools/repo published the forged link"
        added = repository.add(rebuilt_release)
        assert added.returncode == 0, f"tools/repo with the rebuild's link: {added.stderr[:3000]}"
        assert link_path(rebuilt_release, "rebuild").name in {path.name for path in folder.iterdir()}
    finally:
        repository.stop()
