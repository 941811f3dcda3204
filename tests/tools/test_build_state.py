"""tools/build-state alone, on a folder of files made here: what start,
target and add write meets lib/idfield_release/build_state.schema.json,
each file built for a target records that row's facts, the targets read
back as the stages read them, the stages' file names come from
repository.py, SHA256SUMS's lines come from the digests it took, and a file
added again, or updated once a stage changed it, takes its new digest; a
file holding a target's staged binary states the digests last taken of it,
which are taken again once it is signed. A target the table lacks is
refused, naming it. The copyright holder is LICENSE's as the build reads
it, a range of years too, and reaches the release manifest. (The release
checks validate the build state tools/dist writes.)"""
import hashlib
import json
import re
import subprocess

import pytest

from support import ROOT
from support.clones import scratch_clone
from support.schemas import schema_errors

TOOL = ROOT / "tools" / "build-state"
SCHEMA = ROOT / "lib" / "idfield_release" / "build_state.schema.json"
FINGERPRINT = "0123456789ABCDEF0123456789ABCDEF01234567"


def build_state(dist, *args):
    return subprocess.run([str(TOOL), str(dist), *args], capture_output=True, text=True, check=True).stdout


@pytest.fixture
def release(tmp_path):
    """A release folder of a tarball, an RPM and SHA256SUMS.asc, described."""
    dist = tmp_path / "dist"
    dist.mkdir()
    files = {"idfield-1.2.3-x86_64-linux-musl.tar.gz": "tarball", "idfield-1.2.3-1.x86_64.rpm": "rpm",
             "SHA256SUMS.asc": "sums_signature"}
    build_state(dist, "start", "1.2.3", "abc123", "clean", "1700000000", FINGERPRINT, "yes")
    build_state(dist, "target", "x86_64-linux-musl", "build/release",
                "build/dist-stage/idfield-1.2.3-x86_64-linux-musl", "bin/idfield")
    build_state(dist, "target", "win64", "build/windows", "build/dist-stage/idfield-1.2.3-win64", "idfield.exe")
    for name, kind in files.items():
        (dist / name).write_bytes(name.encode())
        build_state(dist, "add", kind, name, *(["x86_64-linux-musl"] if kind != "sums_signature" else []))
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
    assert build_state(release, "targets", "name", "msi", "rpm", "platform", "binary") == \
        "x86_64-linux-musl - x86_64 linux/amd64 bin/idfield\nwin64 x64 - windows/amd64 idfield.exe\n"
    document = json.loads((release.parent / "dist.json").read_text())
    assert [t["msi"] for t in document["targets"]] == [None, "x64"]


def test_sums_from_the_digests_taken(release):
    """SHA256SUMS's lines: each listed kind, with the digest the file had
    when added; the signature is not listed."""
    expected = "".join(f"{hashlib.sha256(name.encode()).hexdigest()}  {name}\n"
                       for name in ("idfield-1.2.3-x86_64-linux-musl.tar.gz", "idfield-1.2.3-1.x86_64.rpm"))
    assert build_state(release, "sums") == expected


def test_added_again_replaces(release):
    name = "idfield-1.2.3-1.x86_64.rpm"
    (release / name).write_bytes(b"signed now")
    build_state(release, "add", "rpm", name, "x86_64-linux-musl")
    document = json.loads((release.parent / "dist.json").read_text())
    entries = [f for f in document["files"] if f["name"] == name]
    assert [e["sha256"] for e in entries] == [hashlib.sha256(b"signed now").hexdigest()]


def test_update_takes_the_digest_again(release):
    """As the sign stage does once it has signed a file in place: the entry
    keeps its kind and target."""
    name = "idfield-1.2.3-1.x86_64.rpm"
    (release / name).write_bytes(b"signed in place")
    build_state(release, "update", name)
    document = json.loads((release.parent / "dist.json").read_text())
    assert [(f["kind"], f["target"], f["sha256"]) for f in document["files"] if f["name"] == name] == \
        [("rpm", "x86_64-linux-musl", hashlib.sha256(b"signed in place").hexdigest())]
    assert f"{hashlib.sha256(b'signed in place').hexdigest()}  {name}\n" in build_state(release, "sums")


@pytest.mark.parametrize("field, expected", [("version", "1.2.3"), ("source_date_epoch", "1700000000"),
                                             ("openpgp", FINGERPRINT), ("commit", "abc123"),
                                             ("authenticode", "yes")])
def test_get(release, field, expected):
    assert build_state(release, "get", field) == expected + "\n"


def test_unsigned_release_has_no_key(tmp_path):
    dist = tmp_path / "dist"
    dist.mkdir()
    build_state(dist, "start", "1.2.3", "none", "modified", "0", "-", "no")
    assert build_state(dist, "get", "openpgp") == "\n"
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
    build_state(dist, "start", "1.2.3", "abc123", "clean", "1700000000", "-", "yes")
    build_state(dist, "target", "win64", "build/windows", str(install), "idfield.exe")
    build_state(dist, "staged", "win64")
    exe.write_bytes(b"changed behind the build state's back")
    for name, kind in (("idfield-1.2.3-win64.zip", "zip"), ("idfield-1.2.3-x64.msi", "msi")):
        (dist / name).write_bytes(name.encode())
        if kind == "msi":
            exe.write_bytes(b"signed")
            build_state(dist, "staged", "win64")
        build_state(dist, "add", kind, name, "win64", "idfield.exe")
    document = json.loads((dist.parent / "dist.json").read_text())
    stated = {f["name"]: f["binary"] for f in document["files"]}
    assert stated["idfield-1.2.3-win64.zip"] == {"path": "idfield.exe", "sha1": hashlib.sha1(b"built").hexdigest(),
                                                 "sha256": hashlib.sha256(b"built").hexdigest(),
                                                 "build": "build/windows"}
    assert stated["idfield-1.2.3-x64.msi"]["sha256"] == hashlib.sha256(b"signed").hexdigest()
    assert document["targets"][0]["staged"]["sha256"] == hashlib.sha256(b"signed").hexdigest()
    errors = schema_errors(SCHEMA, document)
    assert not errors, errors


def test_a_file_records_its_targets_facts(release):
    """What the image stage, describe and publishing read, recorded as the
    file is added, from its row: so none of them goes back to the table."""
    document = json.loads((release.parent / "dist.json").read_text())
    facts = {f["name"]: {key: f[key] for key in ("platform", "machines", "elf", "architecture") if key in f}
             for f in document["files"]}
    assert facts == {
        "idfield-1.2.3-x86_64-linux-musl.tar.gz": {"platform": "linux/amd64", "machines": ["x86_64", "amd64"],
                                                   "elf": "62/le"},
        "idfield-1.2.3-1.x86_64.rpm": {"platform": "linux/amd64", "architecture": "x86_64"},
        "SHA256SUMS.asc": {}}
    assert document["copyright_holder"] == "The idfield developers"
    assert build_state(release, "get", "copyright_holder") == "The idfield developers\n"


@pytest.mark.parametrize("kind, target, expected", [
    ("folder", "win64", "idfield-1.2.3-win64"),
    ("tarball", "aarch64-linux-musl", "idfield-1.2.3-aarch64-linux-musl.tar.gz"),
    ("zip", "win64", "idfield-1.2.3-win64.zip"),
    ("deb", "armv7-linux-musleabihf", "idfield_1.2.3_armhf.deb"),
    ("rpm", "armv7-linux-musleabihf", "idfield-1.2.3-1.armv7hl.rpm"),
    ("msi", "win64", "idfield-1.2.3-x64.msi"),
    ("image", None, "idfield-1.2.3-oci.tar"),
    ("sbom", None, "idfield-1.2.3.spdx.json"),
    ("layout", None, "idfield-1.2.3.layout"),
    ("manifest", None, "idfield-1.2.3-manifest.json"),
    ("sums_signature", None, "SHA256SUMS.asc"),
])
def test_names_the_stages_files(release, kind, target, expected):
    assert build_state(release, "name", kind, *([target] if target else [])) == expected + "\n"


@pytest.mark.parametrize("args, said", [
    (["add", "tarball", "idfield-1.2.3-x86_64-linux-musl.tar.gz", "sparc-linux-musl"],
     "no row for the target sparc-linux-musl"),
    (["add", "msi", "idfield-1.2.3-1.x86_64.rpm", "x86_64-linux-musl"], "gives x86_64-linux-musl no msi architecture"),
    (["add", "tarball", "idfield-1.2.3-x86_64-linux-musl.tar.gz", "win64"], "gives win64 no ELF machine"),
    (["name", "deb", "win64"], "gives win64 no deb architecture"),
    (["name", "tarball"], "no name for a file of kind tarball"),
    (["target", "sparc-linux-musl", "build/sparc", "stage", "bin/idfield"], "no row for the target sparc-linux-musl"),
])
def test_refuses_what_the_table_does_not_give(release, args, said):
    before = (release.parent / "dist.json").read_text()
    refused = subprocess.run([str(TOOL), str(release), *args], capture_output=True, text=True)
    assert refused.returncode == 1 and said in refused.stderr and "Traceback" not in refused.stderr, refused
    assert (release.parent / "dist.json").read_text() == before


@pytest.mark.parametrize("line, holder", [
    ("Copyright (c) 2026 The idfield developers", "The idfield developers"),
    ("Copyright (c) 2026-2027 The idfield developers", "The idfield developers"),
    ("Copyright (c) 2024, 2026 A. N. Other", "A. N. Other"),
    ("Copyright 2026 The idfield developers", None),
])
def test_the_holder_as_the_build_reads_it(tmp_path, line, holder):
    """cmake/copyright.cmake, which the build includes, run as a script on
    a LICENSE of that line."""
    (tmp_path / "cmake").mkdir()
    (tmp_path / "cmake" / "copyright.cmake").write_bytes((ROOT / "cmake" / "copyright.cmake").read_bytes())
    (tmp_path / "LICENSE").write_text(f"MIT License\n\n{line}\n\nPermission is hereby granted...\n")
    read = subprocess.run(["cmake", "-P", str(tmp_path / "cmake" / "copyright.cmake")], capture_output=True,
                          text=True)
    if holder:
        assert (read.returncode, read.stdout) == (0, holder + "\n"), read
    else:
        assert read.returncode != 0 and 'LICENSE has no line "Copyright (c) YEAR HOLDER"' in read.stderr, read


def test_a_year_range_reaches_the_build_and_the_release_manifest(tmp_path):
    """LICENSE's line with a range of years, in a scratch clone: the build's
    build-info (the MSI's publisher, the SBOM's supplier) and the release
    manifest name the same holder."""
    clone = scratch_clone(tmp_path / "clone")
    license_file = clone / "LICENSE"
    license_file.write_text(re.sub(r"^Copyright \(c\) .*$", "Copyright (c) 2026-2027 The idfield developers",
                                   license_file.read_text(), count=1, flags=re.M))
    subprocess.run(["cmake", "-S", clone, "-B", tmp_path / "build", "-DBUILD_TESTING=OFF"], capture_output=True,
                   check=True)
    assert "copyright_holder=The idfield developers\n" in (tmp_path / "build" / "build-info").read_text()
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "idfield-1.2.3-x86_64-linux-musl.tar.gz").write_bytes(b"a stand-in")
    tool = clone / "tools" / "build-state"
    for args in (("start", "1.2.3", "none", "modified", "1700000000", "-", "no"),
                 ("add", "tarball", "idfield-1.2.3-x86_64-linux-musl.tar.gz", "x86_64-linux-musl")):
        subprocess.run([tool, dist, *args], capture_output=True, check=True)
    subprocess.run([clone / "pipeline" / "describe" / "run", dist], capture_output=True, check=True)
    described = json.loads((dist / "idfield-1.2.3-manifest.json").read_text())
    assert described["copyright_holder"] == "The idfield developers"
