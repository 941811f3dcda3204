#!/usr/bin/python3
"""The release manifest: what tools/dist made, in DIST.json beside the
release folder DIST (build/dist.json for build/dist), never inside it. It
is the one place a release's files are named; tools/sbom, tools/repo and
the release checks read it. Scripts run it; Python imports it.

  {"version": ..., "commit": ..., "tree": "clean" | "modified",
   "files": [{"name": ..., "kind": ..., "sha256": ...,
              "target": the row of tools/targets it was built for,
              "binary": {"path": inside the file, "sha1": ..., "sha256": ...,
                         "build": the build folder it came from}}, ...]}

kind is tarball, zip, msi, deb, rpm, sbom, sums (SHA256SUMS), sums_signature
(SHA256SUMS.asc) or signing_key; target and binary only where they apply.

  tools/release_manifest.py DIST start VERSION COMMIT TREE
  tools/release_manifest.py DIST add KIND NAME [TARGET [PATH BINARY BUILD]]
      the file DIST/NAME, as it is now; PATH is the binary's path inside it,
      BINARY the file that is that binary now, BUILD its build folder
  tools/release_manifest.py DIST names KIND...
      the names of the files of those kinds, one a line, in the order made
  tools/release_manifest.py DIST version
"""
import hashlib
import json
import sys
from pathlib import Path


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
    if command == "start" and len(args) == 3:
        write(dist, {"version": args[0], "commit": args[1], "tree": args[2], "files": []})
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
    elif command == "version" and not args:
        print(read(dist)["version"])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
