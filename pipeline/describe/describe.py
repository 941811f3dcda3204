"""pipeline/describe/run DIST: the release's own manifest,
DIST/idfield-VERSION-manifest.json, a file of the release that travels
with it (listed in SHA256SUMS, so its signature covers it): what a reader
needs to know of the release, and nothing of the machine that built it.

  {"$schema": "idfield-release-manifest.schema.json", "format": 1,
   "version": ..., "commit": ..., "source_date_epoch": N,
   "notes": the version's notes in CHANGELOG.md, as Markdown,
   "signed": {"openpgp": FINGERPRINT or null, "authenticode": true | false},
   "files": [{"name": ..., "kind": ..., "size": N, "sha256": ...,
              "target": ..., "platform": OS/ARCHITECTURE[/VARIANT],
              "image_digest": the image's, sha256:...}, ...]}

files are every other file SHA256SUMS lists, from the pipeline's manifest
(tools/manifest), in its order; target and platform (the target
table's) where a file was built for a target; image_digest, the digest of
the image's index, by which a registry serves it (IMAGE@DIGEST). Its schema, beside this file, is published beside
it, under the name "$schema" gives. It is added to the pipeline's
manifest as the kind manifest.
"""
import json
import sys
from pathlib import Path

from idfield_release import changelog, targets
from idfield_release import manifest as pipeline_manifest

ROOT = Path(__file__).resolve().parents[2]

SCHEMA = "idfield-release-manifest.schema.json"
FORMAT = 1


def describe(dist):
    working = pipeline_manifest.read(dist)
    platforms = {row["target"]: row["platform"] for row in targets.rows()}
    files = []
    for entry in working["files"]:
        if entry["kind"] not in pipeline_manifest.LISTED or entry["kind"] == "manifest":
            continue
        described = {key: entry[key] for key in ("name", "kind", "size", "sha256")}
        if "target" in entry:
            described["target"] = entry["target"]
            described["platform"] = platforms[entry["target"]]
        if "image_digest" in entry:
            described["image_digest"] = entry["image_digest"]
        files.append(described)
    return {"$schema": SCHEMA, "format": FORMAT, "version": working["version"], "commit": working["commit"],
            "source_date_epoch": working["source_date_epoch"],
            "notes": changelog.notes((ROOT / "CHANGELOG.md").read_text(), working["version"]),
            "signed": working["signed"], "files": files}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pipeline/describe/run DIST")
    dist = Path(sys.argv[1])
    try:
        described = describe(dist)
    except changelog.Unfit as unfit:
        sys.exit(f"pipeline/describe/run: {unfit}")
    name = pipeline_manifest.release_manifest_name(described["version"])
    (dist / name).write_text(json.dumps(described, indent=2) + "\n")
    pipeline_manifest.add(dist, "manifest", name)


if __name__ == "__main__":
    main()
