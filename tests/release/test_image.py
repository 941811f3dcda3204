"""The container image, idfield-VERSION-oci.tar, opened as the OCI image
layout it must be: oci-layout, and index.json naming one image index of
one image per Linux row of the target table, for that row's platform;
every blob named by its SHA-256 and every descriptor giving its blob's
digest and size; each config's diff_ids its layer's. Each image, from
scratch, holds /idfield, byte for byte its target's tarball's
bin/idfield, /LICENSE and /THIRD-PARTY-NOTICES as the tarball has them,
and nothing else; its entrypoint is /idfield, its user 65534, and its
labels give the version, the commit, the licence and the release's time.
The SBOM describes it by its SHA-256, holding those binaries."""
import gzip
import hashlib
import io
import json
import os
import tarfile
import time

import pytest

from support import artifacts


@pytest.fixture(scope="module")
def layout(image):
    """The archive's members: name to bytes (None for a folder)."""
    with tarfile.open(image.path) as archive:
        return {m.name.rstrip("/"): (archive.extractfile(m).read() if m.isfile() else None)
                for m in archive.getmembers()}


def blob_of(layout, descriptor):
    algorithm, digest = descriptor["digest"].split(":")
    data = layout.get(f"blobs/{algorithm}/{digest}")
    assert data is not None, f"no blob {descriptor['digest']}"
    found = hashlib.sha256(data).hexdigest()
    assert found == digest and len(data) == descriptor["size"], \
        f"the blob {digest} is not as its descriptor says: {len(data)} bytes, SHA-256 {found}"
    return json.loads(data) if descriptor["mediaType"].endswith("+json") else data


def images(layout):
    """The index and, by platform, each image's manifest and config."""
    (index,) = json.loads(layout["index.json"])["manifests"]
    assert index["mediaType"] == "application/vnd.oci.image.index.v1+json"
    found = {}
    for descriptor in blob_of(layout, index)["manifests"]:
        manifest = blob_of(layout, descriptor)
        platform = "/".join(descriptor["platform"][key] for key in ("os", "architecture", "variant")
                            if key in descriptor["platform"])
        found[platform] = (manifest, blob_of(layout, manifest["config"]))
    return index, found


def test_layout_and_descriptors(layout, release):
    """oci-layout, index.json's one image index at the release's version,
    an image per Linux row of the table, every blob as its descriptor
    says, and nothing in blobs/ that nothing names."""
    assert json.loads(layout["oci-layout"]) == {"imageLayoutVersion": "1.0.0"}
    index, found = images(layout)
    assert index["annotations"]["org.opencontainers.image.ref.name"] == release.version
    wanted = [row["platform"] for row in artifacts.targets() if row["platform"].startswith("linux/")]
    assert sorted(found) == sorted(wanted), f"images for {sorted(found)}, not {sorted(wanted)}"
    named = {index["digest"]} | {d["digest"] for d in blob_of(layout, index)["manifests"]}
    for manifest, _ in found.values():
        named |= {manifest["config"]["digest"], *(layer["digest"] for layer in manifest["layers"])}
    held = {f"sha256:{name.rsplit('/', 1)[1]}" for name, data in layout.items()
            if name.startswith("blobs/sha256/") and data is not None}
    assert held == named, f"blobs nothing names: {sorted(held - named)}; named and missing: {sorted(named - held)}"


def test_each_image_holds_its_tarballs_binary_alone(layout, release, opened):
    """One layer whose diff_id is its digest unpacked: /idfield the tarball's
    binary, mode 755; /LICENSE and /THIRD-PARTY-NOTICES as the tarball has
    them; nothing else; owned by 0:0 at the release's time."""
    _, found = images(layout)
    rows = {row["platform"]: row for row in artifacts.targets()}
    for platform, (manifest, config) in found.items():
        (layer,) = manifest["layers"]
        unpacked = gzip.decompress(blob_of(layout, layer))
        assert config["rootfs"]["diff_ids"] == [f"sha256:{hashlib.sha256(unpacked).hexdigest()}"], platform
        (tarball,) = [a for a in release.of_kind("tarball") if a.row["target"] == rows[platform]["target"]]
        folder, _ = opened(tarball)
        top = folder / tarball.name.removesuffix(".tar.gz")
        expected = {"idfield": (top / "bin/idfield").read_bytes(),
                    "LICENSE": (top / "share/doc/idfield/LICENSE").read_bytes(),
                    "THIRD-PARTY-NOTICES": (top / "share/doc/idfield/THIRD-PARTY-NOTICES").read_bytes()}
        with tarfile.open(fileobj=io.BytesIO(unpacked)) as archive:
            members = archive.getmembers()
            held = {m.name: archive.extractfile(m).read() for m in members}
        assert held == expected, f"the {platform} image holds {sorted(held)}, or not the tarball's bytes"
        modes = {m.name: (m.mode, m.uid, m.gid, m.mtime) for m in members}
        assert modes["idfield"] == (0o755, 0, 0, release.epoch), f"{platform}: /idfield is {modes['idfield']}"


def test_each_config_runs_idfield_as_nobody(layout, release):
    """Each config: its platform, /idfield as entrypoint, user 65534, and
    the labels: the version, the commit, the source where the environment
    names one (IDFIELD_SOURCE_URL, as for tools/dist), the licence, the
    release's time."""
    _, found = images(layout)
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(release.epoch))
    source = os.environ.get("IDFIELD_SOURCE_URL")
    for platform, (_, config) in found.items():
        assert "/".join(config[key] for key in ("os", "architecture", "variant") if key in config) == platform
        assert config["config"]["Entrypoint"] == ["/idfield"] and config["config"]["User"] == "65534"
        assert config["created"] == created
        assert config["config"]["Labels"] == {
            "org.opencontainers.image.version": release.version,
            "org.opencontainers.image.revision": release.manifest["commit"],
            "org.opencontainers.image.licenses": "MIT", "org.opencontainers.image.created": created,
            **({"org.opencontainers.image.source": source} if source else {})}


def test_sbom_describes_it_with_the_binaries_it_holds(image, sbom):
    document = json.loads(sbom.path.read_text())
    (element,) = [p for p in document["packages"] if p.get("packageFileName") == image.name]
    assert element["checksums"] == [{"algorithm": "SHA256", "checksumValue": artifacts.sha256(image.path)}]
    contained = {r["relatedSpdxElement"] for r in document["relationships"]
                 if r["spdxElementId"] == element["SPDXID"] and r["relationshipType"] == "CONTAINS"}
    tarballs = {p["packageFileName"]: p["SPDXID"] for p in document["packages"]
                if p.get("packageFileName", "").endswith(".tar.gz")}
    binaries = {r["relatedSpdxElement"] for r in document["relationships"]
                if r["spdxElementId"] in tarballs.values() and r["relationshipType"] == "CONTAINS"}
    assert contained == binaries, f"the image's SBOM element holds {contained}, not the tarballs' {binaries}"
