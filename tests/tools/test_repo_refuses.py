"""tools/repo signs only what a signed release vouches for, on stand-in
releases of one .deb signed by a key made for the test: a repository of
9.9.8, and 9.9.9 to add to it, each attack made on copies of both.

Each attack on the release folder (DIST), on its manifest (signed again,
so that the field alone is wrong), on its SHA256SUMS lines (signed
again), or on the repository it is handed (REPO, as an attacker who
controls the server it was fetched back from leaves it) is refused with a
one-line message naming the problem, status 1, no traceback, REPO as it
was (every path, mode, link and byte) and nothing written anywhere else.
What REPO may hold besides the releases, a container signature by the
key, is published again; two publishes started together both land; and a
publish killed at its rename, or after it, loses nothing.
"""
import json
import os
import shutil
import subprocess
import time
from functools import partial

import pytest

import support
from support import ROOT
from support.openpgp_keys import Keys, revoke
from support.stand_in import URL, stand_in_release
from support.trees import snapshot

# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)

TOOLS_REPO = ["bash", str(ROOT / "tools" / "repo"), URL]


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """The maintainer's keys (the release key, and another that signs
    nothing), a repository of 9.9.8 and the release 9.9.9."""
    base = tmp_path_factory.mktemp("made")
    keys = Keys()
    key, other = keys.make("maintainer"), keys.make("other")
    env = {**os.environ, **keys.env(key)}
    first = stand_in_release(base / "first", "9.9.8", env, key.fingerprint)
    repository = base / "repo"
    run(*TOOLS_REPO, str(repository), str(first), env=env)
    dist = stand_in_release(base / "dist", "9.9.9", env, key.fingerprint)
    yield {"keys": keys, "key": key, "other": other, "env": env, "repo": repository, "dist": dist, "base": base}
    keys.close()


@pytest.fixture
def site(made, tmp_path):
    """Copies of the repository and the release, and a folder outside both
    that links may point into: what each attack is made on."""
    copies = {"repo": tmp_path / "site" / "repo", "dist": tmp_path / "dist", "outside": tmp_path / "outside"}
    shutil.copytree(made["repo"], copies["repo"], symlinks=True)
    shutil.copytree(made["dist"], copies["dist"], symlinks=True)
    copies["outside"].mkdir()
    (copies["outside"] / "target").write_text("the user's own file\n")
    return {**made, **copies, "top": tmp_path}


def sign_again(site):
    site["keys"].sign(site["key"], site["dist"] / "SHA256SUMS", site["dist"] / "SHA256SUMS.asc")


def sums_again(site):
    """SHA256SUMS made again from the files it lists, then signed."""
    sums = site["dist"] / "SHA256SUMS"
    lines = [line.split("  ", 1) for line in sums.read_text().splitlines()]
    sums.write_text("".join(f"{digest_of(site['dist'] / name)}  {name}\n" for _, name in lines))
    sign_again(site)


def digest_of(path):
    return run("sha256sum", str(path)).stdout.split()[0]


def manifest_edit(change):
    """An attack on DIST's manifest: CHANGE(manifest) edits its fields, and
    SHA256SUMS is made again and signed, so that the field alone is wrong."""
    def attack(site):
        path = site["dist"] / "idfield-9.9.9-manifest.json"
        manifest = json.loads(path.read_text())
        change(manifest)
        path.write_text(json.dumps(manifest, indent=2) + "\n")
        sums_again(site)
    return attack


def sums_edit(change):
    """An attack on DIST's SHA256SUMS: CHANGE(text) gives its new text, signed."""
    def attack(site):
        sums = site["dist"] / "SHA256SUMS"
        sums.write_text(change(sums.read_text()))
        sign_again(site)
    return attack


def first_file(manifest):
    return manifest["files"][0]


def replace_key_file(site):
    site["keys"].gpg("--yes", "--armor", "--export", "--output", str(site["dist"] / "idfield-signing-key.asc"),
                     site["other"].fingerprint)


def link_key_file_to(target):
    def attack(site):
        key = site["dist"] / "idfield-signing-key.asc"
        key.unlink()
        key.symlink_to(target(site))
    return attack


def secret_key_file(site):
    return next((site["keys"].home / "private-keys-v1.d").iterdir())


def a_deb(site, version, name=None):
    """A stand-in .deb of idfield VERSION, outside every release."""
    tree = site["top"] / f"deb-{version}"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN/control").write_text(f"Package: idfield\nVersion: {version}\nArchitecture: amd64\n"
                                         "Maintainer: mallory <mallory@example.invalid>\nDescription: planted\n")
    (tree / "DEBIAN/postinst").write_text("#!/bin/sh\necho owned\n")
    (tree / "DEBIAN/postinst").chmod(0o755)
    deb = site["top"] / (name or f"idfield_{version}_amd64.deb")
    run("dpkg-deb", "--root-owner-group", "--build", str(tree), str(deb))
    return deb


def plant_deb(site):
    shutil.copyfile(a_deb(site, "9.9.7"), site["repo"] / "deb/pool/main/idfield_9.9.7_amd64.deb")


def swap_deb(site):
    shutil.copyfile(a_deb(site, "9.9.8"), site["repo"] / "deb/pool/main/idfield_9.9.8_amd64.deb")


def swap_deb_and_edit_kept_manifest(site):
    """The kept .deb swapped, and REPO's copy of its release's manifest
    edited to match it."""
    swap_deb(site)
    path = site["repo"] / "releases/9.9.8/idfield-9.9.8-manifest.json"
    manifest = json.loads(path.read_text())
    deb = site["repo"] / "deb/pool/main/idfield_9.9.8_amd64.deb"
    first_file(manifest).update(sha256=digest_of(deb), size=deb.stat().st_size)
    path.write_text(json.dumps(manifest, indent=2) + "\n")


def plant_keyring_package(site):
    """A newer keyring package in the pool that holds another key."""
    unpacked = site["top"] / "keyring"
    run("dpkg-deb", "--raw-extract", str(site["repo"] / "idfield-archive-keyring.deb"), str(unpacked))
    site["keys"].export(unpacked / "usr/share/keyrings/idfield-archive-keyring.pgp", site["other"])
    control = unpacked / "DEBIAN/control"
    control.write_text(control.read_text().replace("Version: 1\n", "Version: 99\n"))
    run("dpkg-deb", "--root-owner-group", "--build", str(unpacked),
        str(site["repo"] / "deb/pool/main/idfield-archive-keyring_99_all.deb"))


def link_in_repo(path, target):
    def attack(site):
        link = site["repo"] / path
        if link.exists():
            link.unlink()
        link.symlink_to(target(site))
    return attack


def outside(name):
    return lambda site: site["outside"] / name


def plant(path, text):
    def attack(site):
        (site["repo"] / path).parent.mkdir(parents=True, exist_ok=True)
        (site["repo"] / path).write_text(text)
    return attack


def container_signature(site, key, path):
    """A container signature by KEY at PATH in REPO, as skopeo writes one."""
    signature = site["repo"] / path
    signature.parent.mkdir(parents=True, exist_ok=True)
    (site["top"] / "payload.json").write_text('{"critical": {}}\n')
    site["keys"].gpg("--local-user", key.fingerprint, "--output", str(signature), "--sign",
                     str(site["top"] / "payload.json"))
    (site["top"] / "payload.json").unlink()


def fifo_in_repo(site):
    os.mkfifo(site["repo"] / "deb/pool/main/idfield_9.9.7_amd64.deb")


def kept_signature_by_other_key(site):
    site["keys"].sign(site["other"], site["repo"] / "releases/9.9.8/SHA256SUMS",
                      site["repo"] / "releases/9.9.8/SHA256SUMS.asc")


def remove_kept_sums(site):
    (site["repo"] / "releases/9.9.8/SHA256SUMS").unlink()


def not_json(site):
    (site["dist"] / "idfield-9.9.9-manifest.json").write_text("{")
    sums_again(site)


def link_deb_in_dist(site):
    deb = site["dist"] / "idfield_9.9.9_amd64.deb"
    kept = site["top"] / "kept.deb"
    deb.rename(kept)
    deb.symlink_to(kept)


def device_in_dist(site):
    (site["dist"] / "null").symlink_to("/dev/null")


# Each attack: what it does to the copies, and the words the refusal holds.
ATTACKS = {
    "key-file-replaced": (replace_key_file, "idfield-signing-key.asc is not the key that signed"),
    "key-file-links-to-the-secret-key": (link_key_file_to(secret_key_file), "is a symbolic link"),
    "key-file-links-to-environ": (link_key_file_to(lambda site: "/proc/self/environ"), "is a symbolic link"),
    "deb-in-dist-a-link": (link_deb_in_dist, "idfield_9.9.9_amd64.deb is a symbolic link"),
    "link-to-a-device-in-dist": (device_in_dist, "null is a symbolic link"),
    "planted-deb": (plant_deb, "idfield_9.9.7_amd64.deb is a file no kept, signed release lists"),
    "swapped-deb": (swap_deb, "idfield_9.9.8_amd64.deb is not as its release's signed SHA256SUMS lists it"),
    "swapped-deb-kept-manifest-edited": (swap_deb_and_edit_kept_manifest,
                                         "idfield-9.9.8-manifest.json is not as"),
    "planted-keyring-package": (plant_keyring_package, "holds keys IDFIELD_GPG_KEY does not name"),
    "index-html-links-outside": (link_in_repo("index.html", outside("target")), "index.html is a symbolic link"),
    "key-path-dangling-link": (link_in_repo("idfield-archive-keyring.asc", outside("authorized_keys")),
                               "idfield-archive-keyring.asc is a symbolic link"),
    "repo-folder-links-outside": (link_in_repo("releases/9.9.7", lambda site: site["outside"]),
                                  "releases/9.9.7 is a symbolic link"),
    "fifo-in-pool": (fifo_in_repo, "idfield_9.9.7_amd64.deb is a FIFO"),
    "unknown-file": (plant("notes.txt", "hello\n"), "notes.txt is a file tools/repo does not know"),
    "container-signature-not-signed": (plant("sigstore/idfield@sha256=00/signature-1", "not a signature\n"),
                                       "signature-1 is not a container signature by a key"),
    "container-signature-by-another-key": (
        lambda site: container_signature(site, site["other"], "sigstore/idfield@sha256=00/signature-1"),
        "signature-1 is not a container signature by a key"),
    "kept-sums-signed-by-another-key": (kept_signature_by_other_key,
                                        "releases/9.9.8/SHA256SUMS.asc is not a good signature"),
    "kept-sums-missing": (remove_kept_sums, "holds no SHA256SUMS"),
    "kept-sums-copy-edited": (plant("linux/9.9.8/SHA256SUMS", f"{'0' * 64}  idfield-9.9.8-x86_64-linux-musl.tar.gz\n"),
                              "linux/9.9.8/SHA256SUMS is not a copy of the kept, signed"),
    "name-escapes": (manifest_edit(lambda m: first_file(m).update(name="../../../../escaped.tar.gz")),
                     "does not match idfield-release-manifest.schema.json at files/0/name"),
    "name-not-of-the-version": (manifest_edit(lambda m: first_file(m).update(name="idfield_9.9.7_amd64.deb")),
                                "not a plain file name of version 9.9.9"),
    "version-escapes": (manifest_edit(lambda m: m.update(version="../../../../evil")),
                        "does not match idfield-release-manifest.schema.json at version"),
    "version-not-the-files": (manifest_edit(lambda m: m.update(version="9.9.10")),
                              "is the manifest of version 9.9.10"),
    "wrong-schema": (manifest_edit(lambda m: m.update({"$schema": "https://example.invalid/any.json"})),
                     "at $schema"),
    "unknown-field": (manifest_edit(lambda m: m.update(extra=1)), "'extra' was unexpected"),
    "missing-field": (manifest_edit(lambda m: m.pop("notes")), "'notes' is a required property"),
    "entry-without-sha256": (manifest_edit(lambda m: first_file(m).pop("sha256")),
                             "'sha256' is a required property"),
    "negative-size": (manifest_edit(lambda m: first_file(m).update(size=-1)), "at files/0/size"),
    "holder-on-two-lines": (manifest_edit(lambda m: m.update(copyright_holder="The idfield\ndevelopers")),
                            "at copyright_holder"),
    "machines-on-a-deb": (manifest_edit(lambda m: first_file(m).update(machines=["x86_64"])), "at files/0"),
    "deb-without-architecture": (manifest_edit(lambda m: first_file(m).pop("architecture")),
                                 "'architecture' is a required property"),
    "huge-epoch": (manifest_edit(lambda m: m.update(source_date_epoch=10 ** 20)), "after the year 9999"),
    "control-character-in-notes": (manifest_edit(lambda m: m.update(notes="a form\ffeed\n")),
                                   "notes hold the control character U+000C"),
    "unknown-format": (manifest_edit(lambda m: m.update(format=3)), "of format 3, which this tools/repo"),
    "not-json": (not_json, "idfield-9.9.9-manifest.json is not JSON"),
    "sums-one-blank": (sums_edit(lambda text: text.replace("  ", " ", 1)), "SHA256SUMS line 1 is not a SHA-256"),
    "sums-upper-case": (sums_edit(lambda text: text[:64].upper() + text[64:]), "SHA256SUMS line 1 is not a SHA-256"),
    "sums-name-twice": (sums_edit(lambda text: text + text.splitlines(keepends=True)[0]),
                        "lists idfield_9.9.9_amd64.deb a second time"),
    "sums-path": (sums_edit(lambda text: text.replace("  idfield_", "  ../idfield_", 1)),
                  "SHA256SUMS line 1 is not a SHA-256"),
    "sums-a-file-more": (sums_edit(lambda text: text + f"{'0' * 64}  idfield-9.9.9-extra.tar.gz\n"),
                         "do not name the same files"),
}


def written(top):
    """TOP's state, less the lock file tools/repo keeps beside REPO."""
    return {path: state for path, state in snapshot(top).items() if path != "site/.repo.lock"}


@pytest.mark.parametrize("attack", ATTACKS)
def test_refuses(attack, site):
    prepare, message = ATTACKS[attack]
    prepare(site)
    before = written(site["top"])
    done = subprocess.run([*TOOLS_REPO, str(site["repo"]), str(site["dist"])], capture_output=True, text=True,
                          env=site["env"])
    assert done.returncode == 1 and message in done.stderr, \
        f"tools/repo on {attack}: status {done.returncode}, not a refusal saying {message!r}: {done.stderr}"
    assert "Traceback" not in done.stderr and len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert written(site["top"]) == before, f"tools/repo on {attack} changed REPO or wrote outside it"


def test_publishes_a_container_signature_by_the_key(site):
    """What skopeo writes into sigstore/ after tools/repo: kept."""
    signature = site["repo"] / "sigstore/idfield@sha256=00/signature-1"
    signature.parent.mkdir(parents=True)
    (site["top"] / "payload.json").write_text('{"critical": {}}\n')
    site["keys"].gpg("--local-user", site["key"].fingerprint, "--output", str(signature), "--sign",
                     str(site["top"] / "payload.json"))
    kept = signature.read_bytes()
    done = subprocess.run([*TOOLS_REPO, str(site["repo"]), str(site["dist"])], capture_output=True, text=True,
                          env=site["env"])
    assert done.returncode == 0, done.stderr
    assert signature.read_bytes() == kept
    assert (site["repo"] / "deb/pool/main/idfield_9.9.9_amd64.deb").is_file()


def test_a_revoked_keys_container_signature_is_taken_out(site):
    """A container signature by a named key since revoked vouches for
    nothing: the next publish takes it out, saying so, and numbers the
    release key's signature beside it from 1 again, as podman reads them."""
    keys, key = site["keys"], site["key"]
    revoked = keys.make("revoked-container-signer")
    folder = "sigstore/idfield@sha256=00"
    container_signature(site, revoked, f"{folder}/signature-1")
    container_signature(site, key, f"{folder}/signature-2")
    kept = (site["repo"] / f"{folder}/signature-2").read_bytes()
    revoke(keys, revoked)
    done = subprocess.run([*TOOLS_REPO, str(site["repo"]), str(site["dist"])], capture_output=True, text=True,
                          env={**site["env"], **keys.env(key, revoked)})
    assert done.returncode == 0, done.stderr
    assert f"{folder}/signature-1, signed by a revoked key, taken out" in done.stdout
    assert sorted(path.name for path in (site["repo"] / folder).iterdir()) == ["signature-1"]
    assert (site["repo"] / f"{folder}/signature-1").read_bytes() == kept


def test_the_key_beside_a_release_is_the_one_that_signed_it(site):
    done = subprocess.run([*TOOLS_REPO, str(site["repo"]), str(site["dist"])], capture_output=True, text=True,
                          env=site["env"])
    assert done.returncode == 0, done.stderr
    for version in ("9.9.8", "9.9.9"):
        shown = site["keys"].gpg("--with-colons", "--show-keys",
                                 str(site["repo"] / f"releases/{version}/idfield-signing-key.asc")).stdout
        assert [line.split(":")[9] for line in shown.splitlines() if line.startswith("fpr:")] == \
            [site["key"].fingerprint]


def pool(repo):
    return sorted(path.name for path in (repo / "deb/pool/main").glob("idfield_*.deb"))


# How many times two publishes start together.
TOGETHER = 6


def test_two_publishes_at_once_both_land(site):
    second = stand_in_release(site["top"] / "dist-10", "9.9.10", site["env"], site["key"].fingerprint)
    for attempt in range(TOGETHER):
        repo = site["top"] / f"together-{attempt}" / "repo"
        shutil.copytree(site["repo"], repo)
        started = [subprocess.Popen([*TOOLS_REPO, str(repo), str(dist)], env=site["env"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True) for dist in (site["dist"], second)]
        said = [process.communicate() for process in started]
        assert [process.returncode for process in started] == [0, 0], said
        assert pool(repo) == ["idfield_9.9.10_amd64.deb", "idfield_9.9.8_amd64.deb", "idfield_9.9.9_amd64.deb"], \
            f"attempt {attempt}: two publishes at once left {pool(repo)}: {said}"
        packages = (repo / "deb/dists/stable/main/binary-amd64/Packages").read_text()
        assert packages.count("Package: idfield\n") == 3, packages


def syscalls(site, repo):
    """The system calls of tools/repo's own process that rename or unlink,
    in order, as strace sees them publishing DIST into REPO."""
    log = site["top"] / "strace.log"
    run("strace", "-o", str(log), "-e", "trace=rename,renameat,renameat2,unlink,unlinkat,rmdir",
        *TOOLS_REPO, str(repo), str(site["dist"]), env=site["env"])
    return [line.split("(", 1)[0] for line in log.read_text().splitlines() if "(" in line]


@pytest.mark.parametrize("moment", ["at-the-exchange", "just-after-it"])
def test_a_publish_killed_loses_nothing(moment, site):
    """Killed by SIGKILL when it swaps the new tree in, or at the first
    call after: REPO is the old tree or the new one, and the next
    publish, which removes what the first left beside it, holds both."""
    trial = site["top"] / "trial" / "repo"
    shutil.copytree(site["repo"], trial)
    calls = syscalls(site, trial)
    exchange = calls.index("renameat2")
    call, when = (("renameat2", 1) if moment == "at-the-exchange"
                  else (calls[exchange + 1], calls[:exchange + 2].count(calls[exchange + 1])))
    repo = site["repo"]
    before = snapshot(repo)
    killed = subprocess.run(["strace", "-o", "/dev/null", "-e", f"inject={call}:signal=SIGKILL:when={when}",
                             *TOOLS_REPO, str(repo), str(site["dist"])],
                            env=site["env"], capture_output=True, text=True)
    assert killed.returncode != 0, f"strace did not stop tools/repo at {call} {when}: {killed.stderr}"
    if moment == "at-the-exchange":
        assert snapshot(repo) == before, "a publish killed before its exchange changed REPO"
    else:
        assert "idfield_9.9.9_amd64.deb" in pool(repo), "a publish killed after its exchange left the old tree"
    again = subprocess.run([*TOOLS_REPO, str(repo), str(site["dist"])], capture_output=True, text=True,
                           env=site["env"])
    assert again.returncode == 0, again.stderr
    assert pool(repo) == ["idfield_9.9.8_amd64.deb", "idfield_9.9.9_amd64.deb"]
    assert not list(repo.parent.glob(".repo.stage.*")), "the killed publish's stage is left beside REPO"
    assert sorted(p.name for p in (repo / "deb/pool/main").glob("idfield-archive-keyring_*")) == \
        ["idfield-archive-keyring_1_all.deb"], "the next publish started the keyring package again"


def test_restores_a_repository_an_earlier_publisher_left_aside(site):
    """An earlier tools/repo, stopped between its two renames, left REPO at
    .idfield-repo.*/old beside it and no REPO: put back, and said so."""
    repo = site["repo"]
    aside = repo.parent / ".idfield-repo.stopped"
    aside.mkdir()
    repo.rename(aside / "old")
    done = subprocess.run([*TOOLS_REPO, str(repo), str(site["dist"])], capture_output=True, text=True,
                          env=site["env"])
    assert done.returncode == 0 and "restored it from" in done.stderr, done.stderr
    assert pool(repo) == ["idfield_9.9.8_amd64.deb", "idfield_9.9.9_amd64.deb"]


@pytest.mark.parametrize("moved", [True, False], ids=["both-keys-published-first", "key-dropped-at-once"])
def test_a_kept_release_outlives_its_key(moved, site):
    """9.9.8, signed by a key no longer named once 9.9.9 is signed by the
    other: kept, as REPO's list vouches for it, when both keys published
    the repository first (the move to a new key); refused, naming it,
    when the old key was dropped at once, as nothing still named vouches
    for it."""
    both, alone = ({**site["env"], **site["keys"].env(*keys)} for keys in ((site["other"], site["key"]),
                                                                            (site["other"],)))
    if moved:
        run(*TOOLS_REPO, str(site["repo"]), env=both)
    before = snapshot(site["repo"])
    dist = stand_in_release(site["top"] / "dist-other", "9.9.9", alone, site["other"].fingerprint)
    done = subprocess.run([*TOOLS_REPO, str(site["repo"]), str(dist)], capture_output=True, text=True, env=alone)
    if moved:
        assert done.returncode == 0, done.stderr
        assert pool(site["repo"]) == ["idfield_9.9.8_amd64.deb", "idfield_9.9.9_amd64.deb"]
        assert before["releases/9.9.8/idfield-signing-key.asc"] == \
            snapshot(site["repo"])["releases/9.9.8/idfield-signing-key.asc"], "the key beside 9.9.8 changed"
    else:
        assert done.returncode == 1 and "releases/9.9.8/SHA256SUMS.asc is not a good signature" in done.stderr \
            and "REPO's signed SHA256SUMS vouch" in done.stderr, done.stderr
        assert snapshot(site["repo"]) == before


@pytest.mark.parametrize("dated, refusal", [("before-its-expiry", None), ("after-its-expiry", "after it expired")])
def test_a_kept_signature_by_a_key_since_expired(dated, refusal, site):
    """9.9.8's kept SHA256SUMS.asc made by a key that has since expired
    (made an hour ago, for half an hour), and REPO's own sums gone, so
    that the signature alone vouches: accepted when it was made before
    the expiry, refused when a thief who extended the key dates it after."""
    hour_ago = int(time.time()) - 3600
    keys = site["keys"]
    # The module's GnuPG home is shared: a user id of this case's own.
    expired = keys.make(dated, 1800, at=hour_ago)
    kept = site["repo"] / "releases/9.9.8"
    if dated == "before-its-expiry":
        keys.sign(expired, kept / "SHA256SUMS", kept / "SHA256SUMS.asc", hour_ago + 60)
    else:
        # Whoever holds a copy of its secret part extends it, and signs.
        thief = keys.copy()
        thief.extend(expired, 3600)
        thief.sign(expired, kept / "SHA256SUMS", kept / "SHA256SUMS.asc", hour_ago + 2400)
        thief.close()
    for own in ("SHA256SUMS", "SHA256SUMS.asc"):
        (site["repo"] / own).unlink()
    before = snapshot(site["repo"])
    env = {**site["env"], **keys.env(site["key"], expired)}
    done = subprocess.run([*TOOLS_REPO, str(site["repo"]), str(site["dist"])], capture_output=True, text=True,
                          env=env)
    if refusal:
        assert done.returncode == 1 and refusal in done.stderr, done.stderr
        assert snapshot(site["repo"]) == before
    else:
        assert done.returncode == 0, done.stderr
        assert pool(site["repo"]) == ["idfield_9.9.8_amd64.deb", "idfield_9.9.9_amd64.deb"]
