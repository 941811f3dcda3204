"""The build state: what one release is while it is made, in DIST.json
beside the release folder DIST (build/dist.json for build/dist), never
inside it, as it names the build machine's folders. It is the one place a
release's version, time stamp, signer, copyright holder, targets and files
are stated: each stage after the first reads it and adds to it, and so do
the release checks. A file is recorded with what later steps need of it
when it is added, so none goes back to config/targets or re-derives it
from the file. The describe stage writes from it the release manifest, a
file of the release, which publishing reads. Its format is
build_state.schema.json beside this file, which it names by "$schema",
with a format version. Python imports it; scripts run tools/build-state,
which runs it as python3 -m idfield_release.build_state.

  {"$schema": ..., "format": 4, "version": ..., "source_date_epoch": N,
   "commit": ..., "tree": "clean" | "modified",
   "copyright_holder": the holder LICENSE's copyright line names,
   "signed": {"openpgp": FINGERPRINT or null, "authenticode": true | false},
   "targets": [{"name": the row of config/targets, "preset": ..., "archive": "tar.gz" | "zip",
                "deb", "rpm", "msi": an architecture or null, "platform": OS/ARCH[/VARIANT],
                "build": its build folder, "install": the folder its install was staged in,
                "binary": idfield's path there,
                "staged": {"sha1": ..., "sha256": ...} of that staged binary}, ...],
   "files": [{"name": ..., "kind": ..., "sha256": ..., "size": its bytes,
              "target": the row it was built for, "platform": that row's,
              "machines": a tarball's: the row's uname items, as written,
              "elf": a tarball's: the row's ELF machine and byte order,
              "architecture": a deb's, rpm's or msi's: the row's deb, rpm or msi,
              "binary": {"path": inside the file, "sha1": ..., "sha256": ...,
                         "build": the build folder it came from}}, ...]}

kind is tarball, zip, msi, deb, rpm, image (the OCI archive, its "holds"
the targets whose tarballs' binaries it holds, its "image_digest" the
digest of its image index, by which a registry serves it), sbom, layout
(the signed release's in-toto layout, pipeline/provenance/run), manifest
(the release manifest, pipeline/describe/run), sums (SHA256SUMS),
sums_signature (SHA256SUMS.asc) or signing_key; target and binary only
where they apply. The copyright holder is read by CMake's own reader of
LICENSE, cmake/copyright.cmake, which the build includes; the facts of a
target are its row of config/targets (lib/idfield_release/targets.py), at
the time it or its file is added. targets is empty for a release made
elsewhere.

A folder of packages made elsewhere (a stand-in in a test, a hotfix) is
described as a release by start, then add for each file (a file built for
a target names its row, whose facts it then records; one added without
its target records the row whose file of its kind has its name, if any); the stages that
finish a release then finish it, in pipeline/stages' order:
pipeline/sign/run DIST msi rpm (its MSIs and RPMs signed as the release
is), pipeline/describe/run DIST, pipeline/checksums/run DIST and
pipeline/sign/run DIST sums. It has no provenance (no stage of this
checkout made its files, so no link vouches for them, and no layout is
made). It can then be handed to tools/repo.

  tools/build-state DIST start VERSION COMMIT TREE EPOCH OPENPGP AUTHENTICODE
      OPENPGP the signing key's fingerprint or -, AUTHENTICODE yes or no;
      the copyright holder from LICENSE
  tools/build-state DIST target NAME BUILD INSTALL BINARY
      the row NAME of config/targets, whose binary was built in BUILD and
      installed in INSTALL
  tools/build-state DIST targets COLUMN...
      the targets' columns (name, preset, archive, deb, rpm, msi,
      platform, build, install, binary), one target a line, - for none
  tools/build-state DIST staged NAME
      the digests of target NAME's staged binary, taken (again, once a
      stage changed it: signed it)
  tools/build-state DIST name KIND [TARGET]
      the name of the release's file of KIND (tarball, zip, deb, rpm or
      msi: TARGET's; image, sbom, layout, manifest, sums, sums_signature,
      signing_key), or with KIND folder
      the one folder TARGET's archive holds, its staged install's name
  tools/build-state DIST add KIND NAME [TARGET [PATH [BINARY BUILD]]]
      the file DIST/NAME, as it is now, built for the row TARGET of
      config/targets; PATH is the binary's path inside it: TARGET's staged
      binary, as its digests were last taken, or with BINARY, the file
      that is that binary now, built in BUILD
  tools/build-state DIST update NAME
      the digest of DIST/NAME taken again, once a stage changed it (signed it)
  tools/build-state DIST names KIND...
      the names of the files of those kinds, one a line, in the order made
  tools/build-state DIST sums
      SHA256SUMS's lines, from the digests stated, of the files SHA256SUMS
      lists (every kind but the sums, signature and key), in the order made
  tools/build-state DIST get FIELD
      version, source_date_epoch, commit, tree, copyright_holder, openpgp
      (empty if none) or authenticode (yes or no)
"""
import hashlib
import json
import subprocess
import sys
from pathlib import Path

from idfield_release import repository, targets

ROOT = Path(__file__).resolve().parents[2]
SCHEMA = "lib/idfield_release/build_state.schema.json"
FORMAT = 4
# The kinds SHA256SUMS lists: every file but itself, its signature and the key.
LISTED = ("tarball", "zip", "msi", "deb", "rpm", "image", "sbom", "layout", "manifest")
PACKAGES = ("deb", "rpm", "msi")
TARGET_COLUMNS = ("name", "preset", "archive", *PACKAGES, "platform", "build", "install", "binary")
COPYRIGHT = ROOT / "cmake" / "copyright.cmake"


class Refused(Exception):
    pass


def path_of(dist):
    dist = Path(dist)
    return dist.with_name(dist.name + ".json")


def read(dist):
    return json.loads(path_of(dist).read_text())


def write(dist, state):
    path_of(dist).write_text(json.dumps(state, indent=2) + "\n")


def digest(path, algorithm="sha256"):
    return hashlib.new(algorithm, Path(path).read_bytes()).hexdigest()


def names(state, *kinds):
    return [f["name"] for f in state["files"] if f["kind"] in kinds]


def copyright_holder():
    """The holder LICENSE's copyright line names, as the build reads it."""
    read_by_cmake = subprocess.run(["cmake", "-P", str(COPYRIGHT)], capture_output=True, text=True)
    if read_by_cmake.returncode != 0:
        raise Refused(f"cmake -P {COPYRIGHT.relative_to(ROOT)}: {read_by_cmake.stderr.strip()}")
    return read_by_cmake.stdout.strip()


def row_of(target):
    try:
        return targets.row(target)
    except targets.Unfit as unfit:
        raise Refused(str(unfit)) from None


def start(dist, version, commit, tree, epoch, openpgp, authenticode):
    write(dist, {"$schema": SCHEMA, "format": FORMAT, "version": version, "source_date_epoch": int(epoch),
                 "commit": commit, "tree": tree, "copyright_holder": copyright_holder(),
                 "signed": {"openpgp": openpgp, "authenticode": authenticode}, "targets": [], "files": []})


def add_target(dist, name, build, install, binary):
    """The row NAME, built in BUILD, its install staged in INSTALL with
    idfield's binary at BINARY there."""
    row = row_of(name)
    state = read(dist)
    target = {"name": name, "preset": row["preset"], "archive": row["archive"],
              **{kind: None if row[kind] == "-" else row[kind] for kind in PACKAGES},
              "platform": row["platform"], "build": build, "install": install, "binary": binary}
    state["targets"] = [t for t in state["targets"] if t["name"] != name] + [target]
    write(dist, state)


def target_facts(kind, target):
    """What the release manifest and the image stage need of a file of KIND
    built for TARGET, from its row."""
    row = row_of(target)
    facts = {"target": target, "platform": row["platform"]}
    if kind == "tarball":
        if row["elf"] == "-":
            raise Refused(f"config/targets gives {target} no ELF machine for its tarball's binary")
        facts.update(machines=targets.machines(row), elf=row["elf"])
    elif kind in PACKAGES:
        if row[kind] == "-":
            raise Refused(f"config/targets gives {target} no {kind} architecture")
        facts["architecture"] = row[kind]
    return facts


def file_name(state, kind, target=None):
    """The name of the release's file of KIND (TARGET's, for an archive or
    a package); for KIND folder, the one folder TARGET's archive holds."""
    version = state["version"]
    by_target = {"folder": repository.archive_folder, "tarball": repository.tarball_name,
                 "zip": repository.zip_name}
    by_architecture = {"deb": repository.deb_name, "rpm": repository.rpm_name, "msi": repository.msi_name}
    by_version = {"image": repository.image_name, "sbom": repository.sbom_name, "layout": repository.layout_name,
                  "manifest": repository.release_manifest_name}
    fixed = {"sums": repository.SUMS, "sums_signature": repository.SUMS_SIGNATURE,
             "signing_key": repository.SIGNING_KEY}
    if kind in fixed and target is None:
        return fixed[kind]
    if kind in by_version and target is None:
        return by_version[kind](version)
    if kind in by_target and target:
        return by_target[kind](version, target)
    if kind in by_architecture and target:
        return by_architecture[kind](version, target_facts(kind, target)["architecture"])
    raise Refused(f"no name for a file of kind {kind}" + (f" of {target}" if target else ""))


def target_named(state, kind, name):
    """The row whose file of KIND the release names NAME (a file of a
    release made elsewhere, added without its target), or None."""
    makes = {"tarball": lambda row: row["archive"] == "tar.gz", "zip": lambda row: row["archive"] == "zip",
             **{package: lambda row, package=package: row[package] != "-" for package in PACKAGES}}
    if kind not in makes:
        return None
    return next((row["target"] for row in targets.rows()
                 if makes[kind](row) and file_name(state, kind, row["target"]) == name), None)


def add(dist, kind, name, target=None, member=None, binary=None, holds=None, image_digest=None):
    """Adds DIST/NAME as it is now, replacing an entry of that name, with
    its TARGET's facts; MEMBER is idfield's binary's path inside it, which
    is TARGET's staged binary, or with BINARY (the file that is it now, its
    build folder) another; HOLDS, the targets whose tarballs' binaries it
    holds, and IMAGE_DIGEST, its image index's digest (the image)."""
    state = read(dist)
    path = Path(dist) / name
    entry = {"name": name, "kind": kind, "sha256": digest(path), "size": path.stat().st_size}
    target = target or target_named(state, kind, name)
    if target:
        entry.update(target_facts(kind, target))
    if holds:
        entry["holds"] = holds
    if image_digest:
        entry["image_digest"] = image_digest
    if member and binary:
        built, build = binary
        entry["binary"] = {"path": member, "sha1": digest(built, "sha1"), "sha256": digest(built), "build": build}
    elif member:
        staged = next(t for t in state["targets"] if t["name"] == target)
        entry["binary"] = {"path": member, **staged["staged"], "build": staged["build"]}
    state["files"] = [f for f in state["files"] if f["name"] != name] + [entry]
    write(dist, state)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    dist, command, args = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
    try:
        run(dist, command, args)
    except Refused as refused:
        sys.exit(f"tools/build-state: {refused}")


def run(dist, command, args):
    if command == "start" and len(args) == 6 and args[5] in ("yes", "no"):
        version, commit, tree, epoch, openpgp, authenticode = args
        start(dist, version, commit, tree, epoch, None if openpgp == "-" else openpgp, authenticode == "yes")
    elif command == "target" and len(args) == 4:
        add_target(dist, *args)
    elif command == "targets" and args and set(args) <= set(TARGET_COLUMNS):
        for target in read(dist)["targets"]:
            print(" ".join(target[column] or "-" for column in args))
    elif command == "name" and len(args) in (1, 2):
        print(file_name(read(dist), *args))
    elif command == "add" and len(args) in (2, 3, 4, 6):
        add(dist, *args[:4], binary=args[4:] or None)
    elif command == "staged" and len(args) == 1:
        state = read(dist)
        target = next((t for t in state["targets"] if t["name"] == args[0]), None)
        if target is None:
            raise Refused(f"{path_of(dist)} names no target {args[0]}")
        binary = Path(target["install"]) / target["binary"]
        target["staged"] = {"sha1": digest(binary, "sha1"), "sha256": digest(binary)}
        write(dist, state)
    elif command == "update" and len(args) == 1:
        state = read(dist)
        entry = next((f for f in state["files"] if f["name"] == args[0]), None)
        if entry is None:
            raise Refused(f"{path_of(dist)} names no {args[0]}")
        entry["sha256"], entry["size"] = digest(dist / args[0]), (dist / args[0]).stat().st_size
        write(dist, state)
    elif command == "names":
        for name in names(read(dist), *args):
            print(name)
    elif command == "sums" and not args:
        for f in read(dist)["files"]:
            if f["kind"] in LISTED:
                print(f"{f['sha256']}  {f['name']}")
    elif command == "get" and len(args) == 1 and args[0] in ("version", "source_date_epoch", "commit", "tree",
                                                              "copyright_holder"):
        print(read(dist)[args[0]])
    elif command == "get" and args == ["openpgp"]:
        print(read(dist)["signed"]["openpgp"] or "")
    elif command == "get" and args == ["authenticode"]:
        print("yes" if read(dist)["signed"]["authenticode"] else "no")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
