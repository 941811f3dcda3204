"""pipeline/image/run DIST: the release's container image,
DIST/idfield-VERSION-oci.tar: an OCI image layout (oci-layout, index.json,
blobs/sha256/) as a tar, whose index.json names one image index of one
image per Linux tarball, for the platform the build state records of it. Each image is one layer, from scratch: /idfield, byte for byte the
bin/idfield of that target's tarball, and /LICENSE and
/THIRD-PARTY-NOTICES as the tarball has them; ENTRYPOINT ["/idfield"],
user 65534, and the labels org.opencontainers.image.version, .revision
(the commit), .source (where idfield's source is, as the maintainer's
IDFIELD_SOURCE_URL gives it: without it the label is left out, and said
so), .licenses and .created (SOURCE_DATE_EPOCH).

The same tarballs give the same bytes: every tar's members in name order,
owned by 0:0, with fixed modes and SOURCE_DATE_EPOCH as their time; gzip
with no name and no time; JSON with sorted keys. Every blob is named by
its SHA-256, every descriptor states its blob's digest and size, and each
config's diff_ids is its layer's digest before compression. A Linux
target of the build state whose tarball the release lacks, or a tarball
whose binary is not of the ELF machine and byte order the build state
records of it (its row's elf), stops it, naming the file, and no archive
is written. The archive goes into the build state as kind image, with the
targets it holds.
"""
import datetime
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
from pathlib import Path

from idfield_release import build_state, repository

ORDERS = {"le": "little", "be": "big"}
OCI = "application/vnd.oci.image"


class Stop(Exception):
    pass


def timestamp(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def canonical(document):
    return json.dumps(document, sort_keys=True, separators=(",", ":")).encode()


def blob(blobs, data, media_type, **extra):
    """DATA kept in BLOBS under its SHA-256; its descriptor."""
    digest = hashlib.sha256(data).hexdigest()
    blobs[digest] = data
    return {"mediaType": media_type, "digest": f"sha256:{digest}", "size": len(data), **extra}


def tar_of(members, epoch):
    """A tar of MEMBERS (path to (bytes, mode)) and the folders above them,
    in name order, owned by 0:0, all dated EPOCH."""
    folders = {str(parent) for name in members for parent in Path(name).parents if str(parent) != "."}
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name in sorted(set(members) | folders):
            info = tarfile.TarInfo(name + "/" if name in folders else name)
            info.mtime, info.uid, info.gid, info.uname, info.gname = epoch, 0, 0, "", ""
            if name in folders:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                archive.addfile(info)
            else:
                data, info.mode = members[name]
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


def elf_machine(data):
    """The ELF header's machine and byte order; None for a file not ELF."""
    if data[:4] != b"\x7fELF":
        return None
    order = "little" if data[5] == 1 else "big"
    return int.from_bytes(data[18:20], order), order


def image(blobs, tarball, top, platform, elf, labels, epoch):
    """The image of one target, from its TARBALL, whose one folder is TOP,
    for PLATFORM (OS/ARCHITECTURE[/VARIANT]), its binary of the ELF machine
    and byte order ELF (MACHINE/le or /be): its manifest's descriptor."""
    system, architecture, *variant = platform.split("/")
    machine, order = elf.split("/")
    expected = (int(machine), ORDERS[order])
    with tarfile.open(tarball) as opened:
        def member(path):
            try:
                return opened.extractfile(f"{top}/{path}").read()
            except KeyError:
                raise Stop(f"{tarball.name} holds no {top}/{path}") from None
        binary = member("bin/idfield")
        notices = {name: member(f"share/doc/idfield/{name}") for name in ("LICENSE", "THIRD-PARTY-NOTICES")}
    if elf_machine(binary) != expected:
        raise Stop(f"{tarball.name}'s bin/idfield is no binary for {platform}: ELF machine and byte order "
                   f"{elf_machine(binary)}, not {expected}")
    layer = tar_of({"idfield": (binary, 0o755), **{name: (data, 0o644) for name, data in notices.items()}}, epoch)
    platform_of = {"architecture": architecture, "os": system, **({"variant": variant[0]} if variant else {})}
    config = {**platform_of, "created": timestamp(epoch),
              "config": {"Entrypoint": ["/idfield"], "User": "65534", "Labels": labels},
              "rootfs": {"type": "layers", "diff_ids": [f"sha256:{hashlib.sha256(layer).hexdigest()}"]},
              "history": [{"created": timestamp(epoch), "created_by": "pipeline/image/run: /idfield, its notices"}]}
    manifest = {"schemaVersion": 2, "mediaType": f"{OCI}.manifest.v1+json",
                "config": blob(blobs, canonical(config), f"{OCI}.config.v1+json"),
                "layers": [blob(blobs, gzip.compress(layer, compresslevel=9, mtime=0), f"{OCI}.layer.v1.tar+gzip")]}
    return blob(blobs, canonical(manifest), f"{OCI}.manifest.v1+json", platform=platform_of)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pipeline/image/run DIST")
    dist = Path(sys.argv[1])
    state = build_state.read(dist)
    version, epoch = state["version"], state["source_date_epoch"]
    tarballs = {entry["target"]: entry for entry in state["files"]
                if entry["kind"] == "tarball" and entry.get("platform", "").startswith("linux/")}
    built = [(t["name"], t["platform"]) for t in state["targets"] if t["platform"].startswith("linux/")]
    linux = list(dict.fromkeys([*built, *((target, entry["platform"]) for target, entry in tarballs.items())]))
    labels = {"org.opencontainers.image.version": version, "org.opencontainers.image.revision": state["commit"],
              "org.opencontainers.image.licenses": "MIT", "org.opencontainers.image.created": timestamp(epoch)}
    source = os.environ.get("IDFIELD_SOURCE_URL")
    if source:
        labels["org.opencontainers.image.source"] = source
    else:
        print("pipeline/image/run: no org.opencontainers.image.source label: IDFIELD_SOURCE_URL is not set")
    blobs, images = {}, []
    try:
        for target, platform in linux:
            if target not in tarballs or not (dist / tarballs[target]["name"]).is_file():
                raise Stop(f"the release has no tarball of {target} to make its {platform} image of")
            images.append(image(blobs, dist / tarballs[target]["name"], repository.archive_folder(version, target),
                                platform, tarballs[target]["elf"], labels, epoch))
    except Stop as stop:
        sys.exit(f"pipeline/image/run: {stop}: no image written")
    index = blob(blobs, canonical({"schemaVersion": 2, "mediaType": f"{OCI}.index.v1+json", "manifests": images}),
                 f"{OCI}.index.v1+json", annotations={"org.opencontainers.image.ref.name": version})
    layout = {"oci-layout": (canonical({"imageLayoutVersion": "1.0.0"}), 0o644),
              "index.json": (canonical({"schemaVersion": 2, "mediaType": f"{OCI}.index.v1+json",
                                        "manifests": [index]}), 0o644),
              **{f"blobs/sha256/{digest}": (data, 0o644) for digest, data in blobs.items()}}
    name = repository.image_name(version)
    (dist / name).write_bytes(tar_of(layout, epoch))
    build_state.add(dist, "image", name, holds=[target for target, _ in linux], image_digest=index["digest"])


if __name__ == "__main__":
    main()
