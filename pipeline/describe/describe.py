"""pipeline/describe/run DIST: the release manifest,
DIST/idfield-VERSION-manifest.json, a file of the release that travels
with it (listed in SHA256SUMS, so its signature covers it): what a reader
needs to know of the release, and nothing of the machine that built it.

  {"$schema": "idfield-release-manifest.schema.json", "format": 2,
   "version": ..., "commit": ..., "source_date_epoch": N,
   "copyright_holder": as LICENSE's copyright line names it,
   "notes": the version's notes in CHANGELOG.md, as Markdown,
   "signed": {"openpgp": FINGERPRINT or null, "authenticode": true | false},
   "files": [{"name": ..., "kind": ..., "size": N, "sha256": ...,
              "target": ..., "platform": OS/ARCHITECTURE[/VARIANT],
              "machines": a tarball's uname -m values, "architecture": a
              package's, "image_digest": the image's, sha256:...}, ...]}

files are every other file SHA256SUMS lists, from the build state
(tools/build-state), in its order, with what the build state recorded of
each as it was added: target, platform, machines and architecture where
a file was built for a target; image_digest, the digest of the image's
index, by which a registry serves it (IMAGE@DIGEST). Its schema, beside
this file, is published beside it, under the name "$schema" gives; its
format is the number the schema holds. It is added to the build state as
the kind manifest.
"""
import json
import sys
from pathlib import Path

from idfield_release import build_state, changelog, repository

ROOT = Path(__file__).resolve().parents[2]
SCHEMA = "idfield-release-manifest.schema.json"
FORMAT = json.loads((Path(__file__).with_name(SCHEMA)).read_text())["properties"]["format"]["const"]
# What the release manifest carries of a file's entry in the build state.
CARRIED = ("name", "kind", "size", "sha256", "target", "platform", "machines", "architecture", "image_digest")


def describe(dist):
    state = build_state.read(dist)
    files = [{key: entry[key] for key in CARRIED if key in entry} for entry in state["files"]
             if entry["kind"] in build_state.LISTED and entry["kind"] != "manifest"]
    return {"$schema": SCHEMA, "format": FORMAT, "version": state["version"], "commit": state["commit"],
            "source_date_epoch": state["source_date_epoch"], "copyright_holder": state["copyright_holder"],
            "notes": changelog.notes((ROOT / "CHANGELOG.md").read_text(), state["version"]),
            "signed": state["signed"], "files": files}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pipeline/describe/run DIST")
    dist = Path(sys.argv[1])
    try:
        described = describe(dist)
    except changelog.Unfit as unfit:
        sys.exit(f"pipeline/describe/run: {unfit}")
    name = repository.release_manifest_name(described["version"])
    (dist / name).write_text(json.dumps(described, indent=2) + "\n")
    build_state.add(dist, "manifest", name)


if __name__ == "__main__":
    main()
