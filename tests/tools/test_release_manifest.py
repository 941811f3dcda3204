"""tools/manifest alone, on a folder of files made here: what
start, target and add write meets lib/idfield_release/manifest.schema.json, the
targets read back as the stages read them, SHA256SUMS's lines come from the
digests it took, and a file added again, or updated once a stage changed
it, takes its new digest; a file holding a target's staged binary states
the digests last taken of it, which are taken again once it is signed.
(The release checks validate the manifest tools/dist writes.)"""
import hashlib
import json
import subprocess

import pytest

from support import ROOT
from support.schemas import schema_errors

TOOL = ROOT / "tools" / "manifest"
SCHEMA = ROOT / "lib" / "idfield_release" / "manifest.schema.json"
FINGERPRINT = "0123456789ABCDEF0123456789ABCDEF01234567"


def manifest(dist, *args):
    return subprocess.run([str(TOOL), str(dist), *args], capture_output=True, text=True, check=True).stdout


@pytest.fixture
def release(tmp_path):
    """A release folder of a tarball, an RPM and SHA256SUMS.asc, described."""
    dist = tmp_path / "dist"
    dist.mkdir()
    files = {"idfield-1.2.3-x86_64-linux-musl.tar.gz": "tarball", "idfield-1.2.3-1.x86_64.rpm": "rpm",
             "SHA256SUMS.asc": "sums_signature"}
    manifest(dist, "start", "1.2.3", "abc123", "clean", "1700000000", FINGERPRINT, "yes")
    manifest(dist, "target", "x86_64-linux-musl", "release", "tar.gz", "amd64", "x86_64", "-", "build/release",
             "build/dist-stage/idfield-1.2.3-x86_64-linux-musl", "bin/idfield")
    manifest(dist, "target", "win64", "windows", "zip", "-", "-", "x64", "build/windows",
             "build/dist-stage/idfield-1.2.3-win64", "idfield.exe")
    for name, kind in files.items():
        (dist / name).write_bytes(name.encode())
        manifest(dist, "add", kind, name, *(["x86_64-linux-musl"] if kind != "sums_signature" else []))
    return dist


def test_meets_its_schema(release):
    document = json.loads((release.parent / "dist.json").read_text())
    errors = schema_errors(SCHEMA, document)
    assert not errors, errors
    assert (ROOT / document["$schema"]).is_file(), f"$schema {document['$schema']} is not a file of the checkout"
    assert document["source_date_epoch"] == 1700000000 and document["signed"] == \
        {"openpgp": FINGERPRINT, "authenticode": True}


def test_targets_read_back_with_none_as_a_dash(release):
    """What the stages loop over: the columns asked for, in that order, a
    package the target has none of as -."""
    assert manifest(release, "targets", "name", "msi", "rpm", "binary") == \
        "x86_64-linux-musl - x86_64 bin/idfield\nwin64 x64 - idfield.exe\n"
    document = json.loads((release.parent / "dist.json").read_text())
    assert [t["msi"] for t in document["targets"]] == [None, "x64"]


def test_sums_from_the_digests_taken(release):
    """SHA256SUMS's lines: each listed kind, with the digest the file had
    when added; the signature is not listed."""
    expected = "".join(f"{hashlib.sha256(name.encode()).hexdigest()}  {name}\n"
                       for name in ("idfield-1.2.3-x86_64-linux-musl.tar.gz", "idfield-1.2.3-1.x86_64.rpm"))
    assert manifest(release, "sums") == expected


def test_added_again_replaces(release):
    name = "idfield-1.2.3-1.x86_64.rpm"
    (release / name).write_bytes(b"signed now")
    manifest(release, "add", "rpm", name, "x86_64-linux-musl")
    document = json.loads((release.parent / "dist.json").read_text())
    entries = [f for f in document["files"] if f["name"] == name]
    assert [e["sha256"] for e in entries] == [hashlib.sha256(b"signed now").hexdigest()]


def test_update_takes_the_digest_again(release):
    """As the sign stage does once it has signed a file in place: the entry
    keeps its kind and target."""
    name = "idfield-1.2.3-1.x86_64.rpm"
    (release / name).write_bytes(b"signed in place")
    manifest(release, "update", name)
    document = json.loads((release.parent / "dist.json").read_text())
    assert [(f["kind"], f["target"], f["sha256"]) for f in document["files"] if f["name"] == name] == \
        [("rpm", "x86_64-linux-musl", hashlib.sha256(b"signed in place").hexdigest())]
    assert f"{hashlib.sha256(b'signed in place').hexdigest()}  {name}\n" in manifest(release, "sums")


@pytest.mark.parametrize("field, expected", [("version", "1.2.3"), ("source_date_epoch", "1700000000"),
                                             ("openpgp", FINGERPRINT), ("commit", "abc123"),
                                             ("authenticode", "yes")])
def test_get(release, field, expected):
    assert manifest(release, "get", field) == expected + "\n"


def test_unsigned_release_has_no_key(tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    manifest(dist, "start", "1.2.3", "none", "modified", "0", "-", "no")
    assert manifest(dist, "get", "openpgp") == "\n"
    document = json.loads((tmp_path / "dist.json").read_text())
    assert not schema_errors(SCHEMA, document)


def test_a_staged_binary_is_hashed_once_and_again_when_signed(tmp_path):
    """staged takes the digests of a target's staged binary; a file added
    as holding it states those, not the staged file's bytes as they are
    then; staged again, after a stage changed the binary (the sign
    stage's Authenticode), gives the next file the new ones."""
    dist, install = tmp_path / "dist", tmp_path / "stage"
    dist.mkdir()
    install.mkdir()
    exe = install / "idfield.exe"
    exe.write_bytes(b"built")
    manifest(dist, "start", "1.2.3", "abc123", "clean", "1700000000", "-", "yes")
    manifest(dist, "target", "win64", "windows", "zip", "-", "-", "x64", "build/windows", str(install), "idfield.exe")
    manifest(dist, "staged", "win64")
    exe.write_bytes(b"changed behind the manifest's back")
    for name, kind in (("idfield-1.2.3-win64.zip", "zip"), ("idfield-1.2.3-x64.msi", "msi")):
        (dist / name).write_bytes(name.encode())
        if kind == "msi":
            exe.write_bytes(b"signed")
            manifest(dist, "staged", "win64")
        manifest(dist, "add", kind, name, "win64", "idfield.exe")
    document = json.loads((dist.parent / "dist.json").read_text())
    stated = {f["name"]: f["binary"] for f in document["files"]}
    assert stated["idfield-1.2.3-win64.zip"] == {"path": "idfield.exe", "sha1": hashlib.sha1(b"built").hexdigest(),
                                                 "sha256": hashlib.sha256(b"built").hexdigest(),
                                                 "build": "build/windows"}
    assert stated["idfield-1.2.3-x64.msi"]["sha256"] == hashlib.sha256(b"signed").hexdigest()
    assert document["targets"][0]["staged"]["sha256"] == hashlib.sha256(b"signed").hexdigest()
    errors = schema_errors(SCHEMA, document)
    assert not errors, errors
