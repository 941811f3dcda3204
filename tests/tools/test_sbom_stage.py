"""The SBOM stage alone, on a stand-in release made here: one tarball of a
small static binary linked with musl here, its build described as CMake
describes one (build-info, and the linked packages cmake/linked-packages
traces from the link map). No tools/dist is needed. The document meets
SPDX 2.3's schema, describes the tarball and its binary by their digests,
names the packages the link took code from as this machine has them
installed, is added to the manifest, and is the same bytes made twice."""
import io
import json
import tarfile
from functools import partial

import pytest

import support
from support import ROOT
from support.schemas import SPDX, schema_errors
from support.stand_in import made_elsewhere

from idfield_release.build_state import digest

VERSION = "9.9.9"
TARGET = "x86_64-linux-musl"
TARBALL = f"idfield-{VERSION}-{TARGET}.tar.gz"
SBOM = f"idfield-{VERSION}.spdx.json"
EPOCH = 1700000000


# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


@pytest.fixture
def release(tmp_path):
    """The stand-in release folder, with its manifest and the build."""
    build = tmp_path / "build"
    build.mkdir()
    (build / "main.c").write_text("int main(void) { return 0; }\n")
    executable = build / "idfield"
    # The object by a relative name, as in a build folder: the trace takes
    # absolute paths for what came from outside the build.
    run("musl-gcc", "-O2", "-c", "main.c", cwd=build)
    run("musl-gcc", "-static", "-o", "idfield", "main.o", "-Wl,-Map=idfield.map", cwd=build)
    run("bash", ROOT / "cmake" / "linked-packages", build / "idfield.map", build / "linked-packages")
    (build / "build-info").write_text(
        f"version={VERSION}\nexecutable={executable}\nlink_map={build / 'idfield.map'}\n"
        f"linked_packages={build / 'linked-packages'}\nobjdump=/usr/bin/objdump\nemulator=\n"
        "copyright=Copyright (c) 2026 The stand-in developers\ncopyright_holder=The stand-in developers\n")
    dist = tmp_path / "dist"
    dist.mkdir()
    member = f"idfield-{VERSION}-{TARGET}/bin/idfield"
    with tarfile.open(dist / TARBALL, "w:gz") as archive:
        info = tarfile.TarInfo(member)
        info.size, info.mode = executable.stat().st_size, 0o755
        archive.addfile(info, io.BytesIO(executable.read_bytes()))
    made_elsewhere(dist, VERSION, [("tarball", TARBALL, TARGET, member, executable, build)], fingerprint="-",
                   authenticode=False, epoch=EPOCH, commit="abc123", tree="clean", stages=())
    return dist, executable, build


def packages_by_name(document):
    return {p["name"]: p for p in document["packages"]}


def test_describes_the_release(release):
    dist, executable, build = release
    run(ROOT / "pipeline" / "sbom" / "run", dist)
    document = json.loads((dist / SBOM).read_text())

    errors = schema_errors(SPDX, document)
    assert not errors, errors
    assert document["creationInfo"]["created"] == "2023-11-14T22:13:20Z", "not dated SOURCE_DATE_EPOCH"

    packages = packages_by_name(document)
    (tarball,) = [p for p in document["packages"] if p.get("packageFileName") == TARBALL]
    assert (tarball["name"], tarball["versionInfo"]) == ("idfield", VERSION)
    assert tarball["checksums"] == [{"algorithm": "SHA256",
                                     "checksumValue": digest(dist / TARBALL)}]
    (binary,) = document["files"]
    assert {c["algorithm"]: c["checksumValue"] for c in binary["checksums"]} == {
        "SHA1": digest(executable, "sha1"), "SHA256": digest(executable)}
    relations = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                 for r in document["relationships"]}
    assert (tarball["SPDXID"], "CONTAINS", binary["SPDXID"]) in relations

    # Each package the link took code from, at the version installed here.
    linked = [row.split("\t") for row in (build / "linked-packages").read_text().splitlines()]
    assert any(row[0].startswith("musl-dev") for row in linked), f"the trace found no musl: {linked}"
    for dpkg_name, _, version, *_ in linked:
        package = packages[dpkg_name.split(":")[0]]
        assert package["versionInfo"] == version
        assert (binary["SPDXID"], "STATIC_LINK", package["SPDXID"]) in relations

    listed = json.loads((dist.parent / "dist.json").read_text())["files"]
    assert [(f["name"], f["kind"]) for f in listed] == [(TARBALL, "tarball"), (SBOM, "sbom")]


def test_same_bytes_made_twice(release):
    dist, _, _ = release
    run(ROOT / "pipeline" / "sbom" / "run", dist)
    first = (dist / SBOM).read_bytes()
    run(ROOT / "pipeline" / "sbom" / "run", dist)
    assert (dist / SBOM).read_bytes() == first
