"""The checks tools/repo makes of what it is handed, before any of it is
used: a release folder (DIST) and the repository it adds to (REPO), both
untrusted. Only regular files and folders are read, each opened so that
no link is followed; a release's SHA256SUMS, its signature and its
manifest are parsed strictly; and every file REPO holds is allowed by its
area's rule (repository.KEPT) or refused, naming it. What passes is
copied into the new repository as it is checked, so the bytes checked are
the bytes published."""
import hashlib
import io
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
from pathlib import Path

import jsonschema
from debian.deb822 import Deb822

from idfield_release import build_state, changelog, repository, targets
from idfield_release.keys import fingerprints

ROOT = Path(__file__).resolve().parents[2]
SCHEMA = ROOT / "pipeline" / "describe" / "idfield-release-manifest.schema.json"
# The release manifest's format the describe stage writes, as its schema
# states it, and each format publishing reads, by its schema: the releases
# published before format 2 (1.0.0, 1.1.0) keep format 1.
FORMAT = json.loads(SCHEMA.read_text())["properties"]["format"]["const"]
SCHEMAS = {1: SCHEMA.with_name("idfield-release-manifest.format-1.schema.json"), FORMAT: SCHEMA}
SUMS_LINE = re.compile(r"([0-9a-f]{64})  ([^/\x00-\x1f\x7f]+)")
# A line of LIST below: a path in the repository, each part a plain name.
LIST_LINE = re.compile(r"([0-9a-f]{64})  ([A-Za-z0-9][A-Za-z0-9._+~=@:-]*(/[A-Za-z0-9][A-Za-z0-9._+~=@:-]*)*)")
# A file name of a release: plain (no folder, no leading dot or dash).
PLAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]*")
# The latest time datetime can show (the page's dates): 9999-12-31.
LATEST_EPOCH = 253402300799
# OpenPGP hash algorithms no signature may use here: MD5, SHA-1, RIPEMD-160.
WEAK_HASHES = {"1", "2", "3"}
# What REPO keeps beside each release for its signature; and the
# repository's own SHA256SUMS (LIST), which tools/repo writes and signs
# with every key that can sign at every publish: those files, and what
# else it keeps that no release's signature covers (the areas LISTED).
SIGNATURE_FILES = ("SHA256SUMS", "SHA256SUMS.asc", "idfield-signing-key.asc")
LIST = "SHA256SUMS"
LISTED = ("keyring", "container", "link")
KINDS = {stat.S_IFLNK: "a symbolic link", stat.S_IFCHR: "a device", stat.S_IFBLK: "a device",
         stat.S_IFIFO: "a FIFO", stat.S_IFSOCK: "a socket"}


class Refused(Exception):
    pass


class RevokedSigner(Refused):
    """A good signature, by a named key that is revoked."""


def regular_files(folder):
    """The paths, relative to FOLDER, of the regular files under it; a link
    or any other kind of file anywhere there is refused, naming it."""
    found = []
    for entry in sorted(os.scandir(folder), key=lambda e: e.name):
        mode = entry.stat(follow_symlinks=False).st_mode
        if stat.S_ISDIR(mode):
            found += [f"{entry.name}/{name}" for name in regular_files(entry.path)]
        elif stat.S_ISREG(mode):
            found.append(entry.name)
        else:
            raise Refused(f"{entry.path} is {KINDS.get(stat.S_IFMT(mode), 'not a regular file')}: only regular "
                          "files and folders are published")
    return found


def open_plain(path):
    """PATH opened to read, refused unless it is a regular file (no link
    followed)."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        raise Refused(f"{path} cannot be read: {error.strerror}")
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise Refused(f"{path} is not a regular file")
    return os.fdopen(descriptor, "rb")


def read_plain(path):
    with open_plain(path) as opened:
        return opened.read()


def copy_in(source, target):
    """SOURCE's bytes into the new file TARGET (its folders made), its
    SHA-256 returned: what was copied is what was hashed."""
    Path(target).parent.mkdir(parents=True, exist_ok=True)
    digest = hashlib.sha256()
    with open_plain(source) as reading, \
            os.fdopen(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644), "wb") as writing:
        while block := reading.read(1 << 20):
            digest.update(block)
            writing.write(block)
    return digest.hexdigest()


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def parse_sums(text, where, line_form=SUMS_LINE):
    """SHA256SUMS's lines, "DIGEST  NAME": name to digest."""
    lines = text.decode(errors="replace").split("\n")
    if lines[-1] == "":
        lines.pop()
    listed = {}
    for number, line in enumerate(lines, 1):
        found = line_form.fullmatch(line)
        if not found:
            raise Refused(f"{where} line {number} is not a SHA-256 (64 lowercase hex digits), two blanks and a "
                          "file name")
        if found[2] in listed:
            raise Refused(f"{where} line {number} lists {found[2]} a second time")
        listed[found[2]] = found[1]
    return listed


def read_manifest(path):
    """The release manifest at PATH, checked before (check_manifest), with
    the fields of the format the describe stage writes. A format-1
    manifest records neither the copyright holder nor each file's target
    facts: they are the checkout's, as publishing read them before format
    2, LICENSE's holder and the row of each file's target (none for a row
    the table no longer has)."""
    manifest = json.loads(Path(path).read_text())
    if manifest.get("format") != 1:
        return manifest
    rows = {row["target"]: row for row in targets.rows()}
    files = []
    for entry in manifest["files"]:
        row = rows.get(entry.get("target"))
        if row and entry["kind"] == "tarball":
            entry = {**entry, "machines": targets.machines(row)}
        elif row and entry["kind"] in ("deb", "rpm", "msi") and row[entry["kind"]] != "-":
            entry = {**entry, "architecture": row[entry["kind"]]}
        files.append(entry)
    try:
        holder = build_state.copyright_holder()
    except build_state.Refused as why:
        raise Refused(f"{path} is of format 1, which names no copyright holder, and LICENSE's: {why}") from None
    return {**manifest, "copyright_holder": holder, "files": files}


def check_manifest(text, name, listed):
    """The release manifest NAME (its bytes TEXT), checked against the
    schema and the rules it cannot state: each file a plain name carrying
    the release's version, listed in SHA256SUMS (LISTED) as the manifest
    says, and notes the feed can carry. Its fields as a dict."""
    try:
        manifest = json.loads(text)
    except ValueError as error:
        raise Refused(f"{name} is not JSON: {error}")
    schema_path = SCHEMAS.get(manifest.get("format") if isinstance(manifest, dict) else None, SCHEMA)
    if isinstance(manifest, dict) and "format" in manifest and manifest["format"] not in SCHEMAS:
        raise Refused(f"{name} is of format {manifest['format']!r}, which this tools/repo does not know (it reads "
                      f"formats {', '.join(map(str, SCHEMAS))}): publish it with the tools/repo of the release's "
                      "own commit")
    schema = json.loads(schema_path.read_text())
    error = jsonschema.exceptions.best_match(jsonschema.Draft202012Validator(schema).iter_errors(manifest))
    if error:
        where = "/".join(str(part) for part in error.absolute_path) or "the top level"
        raise Refused(f"{name} does not match {schema_path.name} at {where}: {error.message}")
    version = manifest["version"]
    if name != repository.release_manifest_name(version):
        raise Refused(f"{name} is the manifest of version {version}, whose manifest is "
                      f"{repository.release_manifest_name(version)}")
    if manifest["source_date_epoch"] > LATEST_EPOCH:
        raise Refused(f"{name}'s source_date_epoch {manifest['source_date_epoch']} is after the year 9999")
    control = changelog.CONTROL.search(manifest["notes"])
    if control:
        raise Refused(f"{name}'s notes hold the control character U+{ord(control[0]):04X}")
    names = [entry["name"] for entry in manifest["files"]]
    for entry in manifest["files"]:
        if not PLAIN_NAME.fullmatch(entry["name"]) or \
                not re.search(rf"[-_]{re.escape(version)}[-_.]", entry["name"]):
            raise Refused(f"{name} names the file {entry['name']!r}, not a plain file name of version {version}")
        if entry["sha256"] != listed.get(entry["name"]):
            raise Refused(f"{name} says {entry['name']} has the SHA-256 {entry['sha256']}, SHA256SUMS says "
                          f"{listed.get(entry['name'])}")
    if len(set(names)) != len(names) or set(listed) != set(names) | {name}:
        raise Refused(f"SHA256SUMS and {name} do not name the same files")
    if not any(entry["kind"] in ("deb", "rpm", "msi", "zip", "tarball") for entry in manifest["files"]):
        raise Refused(f"{name} names no .deb, RPM, MSI, ZIP or tarball")
    return manifest


def gpgv():
    """The gpgv of the GnuPG that signs (the maintainer's PATH may have none)."""
    return str(Path(shutil.which("gpg")).resolve().with_name("gpgv"))


def kept_signer(keyring, keys, signature, signed=None):
    """The first key of KEYS (keys.read_standing()) whose good signature SIGNATURE
    holds (of the file SIGNED, or inline), or why none is accepted. A key
    since expired is accepted for a signature made before its expiry; a
    revoked key never is; a signature by a key the keyring lacks is passed
    over (the indexes are signed by every key that can sign, and a key is
    dropped once it has expired); a bad one refuses the whole. Checked
    with gpgv, by its status lines."""
    done = subprocess.run([gpgv(), "--status-fd", "1", "--keyring", str(keyring), str(signature),
                           *([str(signed)] if signed else [])], capture_output=True, text=True)
    status = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("[GNUPG:] ")]
    words = {fields[0] for fields in status if fields}
    if words & {"BADSIG", "NODATA"}:
        raise Refused("a bad signature")
    reasons = []
    for fields in (fields for fields in status if fields[0] == "VALIDSIG"):
        signer, made, hashed = fields[-1], int(fields[3]), fields[8]
        expiry, revoked = keys.get(signer, (None, None))
        if expiry is None:
            reasons.append(f"signed by {signer}, a key IDFIELD_GPG_KEY does not name")
        elif revoked:
            reasons.append(f"signed by a revoked key, {signer}")
        elif expiry and made >= expiry:
            reasons.append(f"signed by {signer} after it expired")
        elif hashed in WEAK_HASHES:
            reasons.append("signed with a weak hash (MD5, SHA-1 or RIPEMD-160)")
        else:
            return signer
    if reasons and all(reason.startswith("signed by a revoked key") for reason in reasons):
        raise RevokedSigner("; ".join(reasons))
    raise Refused("; ".join(reasons) or "no good signature by a key IDFIELD_GPG_KEY names")


def vouched_list(repo, keyring, keys, into):
    """REPO's own SHA256SUMS (LIST): path to digest, or {} when its
    signature is not one kept_signer accepts (it is made again by every
    publish)."""
    try:
        for path in (LIST, f"{LIST}.asc"):
            copy_in(repo / path, into / path)
        kept_signer(keyring, keys, into / f"{LIST}.asc", into / LIST)
        return parse_sums((into / LIST).read_bytes(), repo / LIST, LIST_LINE)
    except Refused:
        return {}


def listing(repo):
    """LIST's text for the new repository REPO."""
    paths = [path for path in regular_files(repo) if repository.area_of(path) in LISTED or
             re.fullmatch(r"releases/[^/]+/(.+)", path) and Path(path).name in SIGNATURE_FILES]
    return "".join(f"{sha256(repo / path)}  {path}\n" for path in paths)


def kept_release(repo, version, keyring, keys, into, vouched):
    """Release VERSION as REPO keeps it: its SHA256SUMS, signature and
    manifest under releases/VERSION/ checked and copied INTO the new
    repository. SHA256SUMS.asc must be a good signature (kept_signer);
    failing that, the files beside it for its signature (SIGNATURE_FILES)
    must be as REPO's signed list (VOUCHED, vouched_list()) has them, which
    is how a release outlives the key that signed it. The paths its
    signed SHA256SUMS vouches for, to their digests, and the key that
    signed it (None: vouched for by the list)."""
    folder = f"releases/{version}"
    sums, signature = f"{folder}/SHA256SUMS", f"{folder}/SHA256SUMS.asc"
    for path in (sums, signature):
        if not (repo / path).is_file():
            raise Refused(f"{repo / folder} holds no {Path(path).name}: REPO keeps each release's signed SHA256SUMS")
    digests = {name: copy_in(repo / f"{folder}/{name}", into / f"{folder}/{name}") for name in SIGNATURE_FILES
               if (repo / f"{folder}/{name}").is_file() or name != "idfield-signing-key.asc"}
    try:
        signer = kept_signer(keyring, keys, into / signature, into / sums)
    except Refused as why:
        if any(vouched.get(f"{folder}/{name}") != digests.get(name) for name in SIGNATURE_FILES):
            raise Refused(f"{repo / signature} is not a good signature of {repo / sums}: {why}; nor does REPO's "
                          f"signed {LIST} vouch for them")
        signer = None
    if signer:
        (into / f"{folder}/idfield-signing-key.asc").unlink(missing_ok=True)
    listed = parse_sums((into / sums).read_bytes(), repo / sums)
    manifests = [name for name in listed if re.fullmatch(r"idfield-.+-manifest\.json", name)]
    if len(manifests) != 1:
        raise Refused(f"{repo / sums} lists {len(manifests)} release manifests, not one")
    manifest_path = f"{folder}/{manifests[0]}"
    if copy_in(repo / manifest_path, into / manifest_path) != listed[manifests[0]]:
        raise Refused(f"{repo / manifest_path} is not as {repo / sums} lists it")
    manifest = check_manifest((into / manifest_path).read_bytes(), manifests[0], listed)
    if manifest["version"] != version:
        raise Refused(f"{repo / manifest_path} is the manifest of {manifest['version']}, kept in {folder}")
    vouched = {repository.path_of(entry["kind"], entry["name"], version): entry["sha256"]
               for entry in manifest["files"]}
    vouched[manifest_path] = listed[manifests[0]]
    return vouched, signer


def kept_repository(repo, keyring, keys, into, rules):
    """Every file REPO holds, checked by the rule of its area
    (repository.KEPT) and copied INTO the new repository, except what
    every publish makes again; a file of the areas LISTED passes as REPO's
    own signed SHA256SUMS lists it, or else by its rule. RULES: the check of each rule but
    "release", "sums" and "made", by name, called with REPO, the path
    and the copy's path. The key that signed each kept release, by
    version."""
    files = regular_files(repo)
    versions = sorted({path.split("/")[1] for path in files if re.fullmatch(r"releases/[^/]+/.+", path)})
    vouched, signers, listed = {}, {}, vouched_list(repo, keyring, keys, into / ".checked")
    for version in versions:
        paths, signers[version] = kept_release(repo, version, keyring, keys, into, listed)
        vouched.update(paths)
    shutil.rmtree(into / ".checked", ignore_errors=True)
    # The links last: each is checked against its version's layout, which
    # must have been checked and copied first.
    for path in sorted(files, key=lambda path: repository.area_of(path) == "link"):
        rule = repository.area_of(path)
        if rule is None:
            raise Refused(f"{repo / path} is a file tools/repo does not know: REPO holds only what it publishes")
        if rule == "made" or (into / path).exists():
            continue
        if rule == "release":
            if path not in vouched:
                raise Refused(f"{repo / path} is a file no kept, signed release lists")
            if copy_in(repo / path, into / path) != vouched[path]:
                raise Refused(f"{repo / path} is not as its release's signed SHA256SUMS lists it")
        elif rule == "sums":
            kept = f"releases/{path.split('/')[1]}/{Path(path).name}"
            copied = copy_in(repo / path, into / path)
            if not (into / kept).is_file() or copied != sha256(into / kept):
                raise Refused(f"{repo / path} is not a copy of the kept, signed {kept}")
        elif copy_in(repo / path, into / path) != listed.get(path):
            rules[rule](repo, path, into / path)
    return signers


def tar_members(command, where):
    """The regular files of the tar COMMAND prints, by path without "./";
    a member of any other kind but a folder is refused."""
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        raise Refused(f"{where} cannot be read: {done.stderr.decode(errors='replace').strip()}")
    members = {}
    with tarfile.open(fileobj=io.BytesIO(done.stdout)) as archive:
        for member in archive:
            if member.isfile():
                members[member.name.removeprefix("./")] = archive.extractfile(member).read()
            elif not member.isdir():
                raise Refused(f"{where} holds {member.name}, neither a file nor a folder")
    return members


def check_keyring_package(deb, keyring_path, expected, keys, named):
    """Whether the keyring package DEB is one tools/repo made: no
    maintainer scripts, and only the keyring at KEYRING_PATH, holding
    named KEYS alone, and the files EXPECTED (path to bytes)."""
    control = tar_members(["dpkg-deb", "--ctrl-tarfile", str(deb)], named)
    if set(control) - {"control", "conffiles", "md5sums"}:
        raise Refused(f"{named} is not a keyring package tools/repo made: it has maintainer scripts")
    fields = Deb822(control.get("control", b"").decode(errors="replace"))
    if (fields.get("Package"), fields.get("Architecture")) != ("idfield-archive-keyring", "all"):
        raise Refused(f"{named} is not a keyring package tools/repo made: its control fields differ")
    files = tar_members(["dpkg-deb", "--fsys-tarfile", str(deb)], named)
    if set(files) != {keyring_path, *expected} or any(files[path] != text for path, text in expected.items()):
        raise Refused(f"{named} is not a keyring package tools/repo made for this repository: its files differ")
    with tempfile.NamedTemporaryFile() as keyring:
        keyring.write(files[keyring_path])
        keyring.flush()
        strangers = set(fingerprints(keyring.name)) - set(keys)
    if strangers or not files[keyring_path]:
        raise Refused(f"{named} holds keys IDFIELD_GPG_KEY does not name: {' '.join(sorted(strangers)) or 'none'}")
