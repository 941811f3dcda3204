#!/usr/bin/python3
"""The release manifest: what one release is, in DIST.json beside the
release folder DIST (build/dist.json for build/dist), never inside it. It
is the one place a release's version, time stamp, signer and files are
stated; tools/sbom, tools/repo, the Windows managers' manifests and the
release checks read it. Its format is tools/release-manifest.schema.json,
which it names by "$schema", with a format version. Scripts run this
file; Python imports it.

  {"$schema": ..., "format": 1, "version": ..., "source_date_epoch": N,
   "commit": ..., "tree": "clean" | "modified",
   "signed": {"openpgp": FINGERPRINT or null, "authenticode": true | false},
   "files": [{"name": ..., "kind": ..., "sha256": ...,
              "target": the row of tools/targets it was built for,
              "binary": {"path": inside the file, "sha1": ..., "sha256": ...,
                         "build": the build folder it came from}}, ...]}

kind is tarball, zip, msi, deb, rpm, sbom, sums (SHA256SUMS), sums_signature
(SHA256SUMS.asc) or signing_key; target and binary only where they apply.

A folder of packages made elsewhere (a stand-in in a test, a hotfix) is
described as a release by start, then add for each file, and can then be
handed to tools/repo:

  tools/release_manifest.py DIST start VERSION COMMIT TREE EPOCH OPENPGP AUTHENTICODE
      OPENPGP the signing key's fingerprint or -, AUTHENTICODE yes or no
  tools/release_manifest.py DIST add KIND NAME [TARGET [PATH BINARY BUILD]]
      the file DIST/NAME, as it is now; PATH is the binary's path inside it,
      BINARY the file that is that binary now, BUILD its build folder
  tools/release_manifest.py DIST names KIND...
      the names of the files of those kinds, one a line, in the order made
  tools/release_manifest.py DIST sums
      SHA256SUMS's lines, from the digests stated, of the files SHA256SUMS
      lists (every kind but the sums, signature and key), in the order made
  tools/release_manifest.py DIST get FIELD
      version, source_date_epoch, commit, tree, or openpgp (empty if none)
"""
import hashlib
import json
import sys
from pathlib import Path


SCHEMA = "tools/release-manifest.schema.json"
FORMAT = 1
# The kinds SHA256SUMS lists: every file but itself, its signature and the key.
LISTED = ("tarball", "zip", "msi", "deb", "rpm", "sbom")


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


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    dist, command, args = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
    if command == "start" and len(args) == 6 and args[5] in ("yes", "no"):
        version, commit, tree, epoch, openpgp, authenticode = args
        write(dist, {"$schema": SCHEMA, "format": FORMAT, "version": version, "source_date_epoch": int(epoch),
                     "commit": commit, "tree": tree,
                     "signed": {"openpgp": None if openpgp == "-" else openpgp, "authenticode": authenticode == "yes"},
                     "files": []})
    elif command == "add" and len(args) in (2, 3, 6):
        manifest = read(dist)
        kind, name = args[:2]
        entry = {"name": name, "kind": kind, "sha256": digest(dist / name)}
        if len(args) >= 3:
            entry["target"] = args[2]
        if len(args) == 6:
            member, binary, build = args[3:]
            entry["binary"] = {"path": member, "sha1": digest(binary, "sha1"), "sha256": digest(binary),
                               "build": build}
        manifest["files"] = [f for f in manifest["files"] if f["name"] != name] + [entry]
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
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
