"""The pipeline's manifest: what one release is while it is made, in
DIST.json beside the release folder DIST (build/dist.json for build/dist),
never inside it, as it names the build machine's folders. It is the one
place a release's version, time stamp, signer, targets and files are
stated: each stage after the first reads it and adds to it, and so do the
release checks. The describe stage writes from it the release's own
manifest, a file of the release, which publishing reads. Its format is
manifest.schema.json beside this file, which it names by "$schema", with a
format version. Python imports it; scripts run tools/manifest, which runs
it as python3 -m idfield_release.manifest.

  {"$schema": ..., "format": 3, "version": ..., "source_date_epoch": N,
   "commit": ..., "tree": "clean" | "modified",
   "signed": {"openpgp": FINGERPRINT or null, "authenticode": true | false},
   "targets": [{"name": the row of config/targets, "preset": ..., "build": its build folder,
                "install": the folder its install was staged in, "binary": idfield's path there,
                "archive": "tar.gz" | "zip", "deb", "rpm", "msi": an architecture or null,
                "staged": {"sha1": ..., "sha256": ...} of that staged binary}, ...],
   "files": [{"name": ..., "kind": ..., "sha256": ..., "size": its bytes,
              "target": the row it was built for,
              "binary": {"path": inside the file, "sha1": ..., "sha256": ...,
                         "build": the build folder it came from}}, ...]}

kind is tarball, zip, msi, deb, rpm, image (the OCI archive, its "holds"
the targets whose tarballs' binaries it holds, its "image_digest" the
digest of its image index, by which a registry serves it), sbom, layout (the signed
release's in-toto layout, DIST/idfield-VERSION.layout, pipeline/provenance/run),
manifest (the release's own, DIST/idfield-VERSION-manifest.json,
pipeline/describe/run), sums
(SHA256SUMS), sums_signature (SHA256SUMS.asc) or signing_key; target and
binary only where they apply.
targets is empty for a release made elsewhere.

A folder of packages made elsewhere (a stand-in in a test, a hotfix) is
described as a release by start, then add for each file; the describe,
checksums and sign stages then finish it, as pipeline/stages runs them
(pipeline/describe/run DIST, pipeline/checksums/run DIST, pipeline/sign/run
DIST sums), and it can be handed to tools/repo:

  tools/manifest DIST start VERSION COMMIT TREE EPOCH OPENPGP AUTHENTICODE
      OPENPGP the signing key's fingerprint or -, AUTHENTICODE yes or no
  tools/manifest DIST target NAME PRESET ARCHIVE DEB RPM MSI BUILD INSTALL BINARY
      a target whose binary was built in BUILD and installed in INSTALL
      (- for a package it has none of)
  tools/manifest DIST targets COLUMN...
      the targets' columns, one target a line, - for none
  tools/manifest DIST staged NAME
      the digests of target NAME's staged binary, taken (again, once a
      stage changed it: signed it)
  tools/manifest DIST add KIND NAME [TARGET [PATH [BINARY BUILD]]]
      the file DIST/NAME, as it is now; PATH is the binary's path inside it:
      TARGET's staged binary, as its digests were last taken, or with
      BINARY, the file that is that binary now, built in BUILD
  tools/manifest DIST update NAME
      the digest of DIST/NAME taken again, once a stage changed it (signed it)
  tools/manifest DIST names KIND...
      the names of the files of those kinds, one a line, in the order made
  tools/manifest DIST sums
      SHA256SUMS's lines, from the digests stated, of the files SHA256SUMS
      lists (every kind but the sums, signature and key), in the order made
  tools/manifest DIST get FIELD
      version, source_date_epoch, commit, tree, openpgp (empty if none) or
      authenticode (yes or no)
"""
import hashlib
import json
import sys
from pathlib import Path


SCHEMA = "lib/idfield_release/manifest.schema.json"
FORMAT = 3
# The kinds SHA256SUMS lists: every file but itself, its signature and the key.
LISTED = ("tarball", "zip", "msi", "deb", "rpm", "image", "sbom", "layout", "manifest")
TARGET_COLUMNS = ("name", "preset", "archive", "deb", "rpm", "msi", "build", "install", "binary")
PACKAGES = ("deb", "rpm", "msi")


def release_manifest_name(version):
    """The release's own manifest, a file of the release."""
    return f"idfield-{version}-manifest.json"


def path_of(dist):
    dist = Path(dist)
    return dist.with_name(dist.name + ".json")


def read(dist):
    return json.loads(path_of(dist).read_text())


def write(dist, manifest):
    path_of(dist).write_text(json.dumps(manifest, indent=2) + "\n")


def digest(path, algorithm="sha256"):
    return hashlib.new(algorithm, Path(path).read_bytes()).hexdigest()


def names(manifest, *kinds):
    return [f["name"] for f in manifest["files"] if f["kind"] in kinds]


def start(dist, version, commit, tree, epoch, openpgp, authenticode):
    write(dist, {"$schema": SCHEMA, "format": FORMAT, "version": version, "source_date_epoch": int(epoch),
                 "commit": commit, "tree": tree, "signed": {"openpgp": openpgp, "authenticode": authenticode},
                 "targets": [], "files": []})


def add(dist, kind, name, target=None, member=None, binary=None, holds=None, image_digest=None):
    """Adds DIST/NAME as it is now, replacing an entry of that name; MEMBER
    is idfield's binary's path inside it, which is TARGET's staged binary,
    or with BINARY (the file that is it now, its build folder) another;
    HOLDS, the targets whose tarballs' binaries it holds, and IMAGE_DIGEST,
    its image index's digest (the image)."""
    manifest = read(dist)
    path = Path(dist) / name
    entry = {"name": name, "kind": kind, "sha256": digest(path), "size": path.stat().st_size}
    if target:
        entry["target"] = target
    if holds:
        entry["holds"] = holds
    if image_digest:
        entry["image_digest"] = image_digest
    if member and binary:
        built, build = binary
        entry["binary"] = {"path": member, "sha1": digest(built, "sha1"), "sha256": digest(built), "build": build}
    elif member:
        staged = next(t for t in manifest["targets"] if t["name"] == target)
        entry["binary"] = {"path": member, **staged["staged"], "build": staged["build"]}
    manifest["files"] = [f for f in manifest["files"] if f["name"] != name] + [entry]
    write(dist, manifest)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    dist, command, args = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
    if command == "start" and len(args) == 6 and args[5] in ("yes", "no"):
        version, commit, tree, epoch, openpgp, authenticode = args
        start(dist, version, commit, tree, epoch, None if openpgp == "-" else openpgp, authenticode == "yes")
    elif command == "target" and len(args) == len(TARGET_COLUMNS):
        manifest = read(dist)
        target = dict(zip(TARGET_COLUMNS, args))
        target.update({kind: None for kind in PACKAGES if target[kind] == "-"})
        manifest["targets"] = [t for t in manifest["targets"] if t["name"] != target["name"]] + [target]
        write(dist, manifest)
    elif command == "targets" and args and set(args) <= set(TARGET_COLUMNS):
        for target in read(dist)["targets"]:
            print(" ".join(target[column] or "-" for column in args))
    elif command == "add" and len(args) in (2, 3, 4, 6):
        add(dist, *args[:4], binary=args[4:] or None)
    elif command == "staged" and len(args) == 1:
        manifest = read(dist)
        target = next((t for t in manifest["targets"] if t["name"] == args[0]), None)
        if target is None:
            sys.exit(f"tools/manifest: {path_of(dist)} names no target {args[0]}")
        binary = Path(target["install"]) / target["binary"]
        target["staged"] = {"sha1": digest(binary, "sha1"), "sha256": digest(binary)}
        write(dist, manifest)
    elif command == "update" and len(args) == 1:
        manifest = read(dist)
        entry = next((f for f in manifest["files"] if f["name"] == args[0]), None)
        if entry is None:
            sys.exit(f"tools/manifest: {path_of(dist)} names no {args[0]}")
        entry["sha256"], entry["size"] = digest(dist / args[0]), (dist / args[0]).stat().st_size
        write(dist, manifest)
    elif command == "names":
        for name in names(read(dist), *args):
            print(name)
    elif command == "sums" and not args:
        for f in read(dist)["files"]:
            if f["kind"] in LISTED:
                print(f"{f['sha256']}  {f['name']}")
    elif command == "get" and len(args) == 1 and args[0] in ("version", "source_date_epoch", "commit", "tree"):
        print(read(dist)[args[0]])
    elif command == "get" and args == ["openpgp"]:
        print(read(dist)["signed"]["openpgp"] or "")
    elif command == "get" and args == ["authenticode"]:
        print("yes" if read(dist)["signed"]["authenticode"] else "no")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
