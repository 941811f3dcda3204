"""pipeline/describe/run DIST: the release's own manifest,
DIST/idfield-VERSION-manifest.json, a file of the release that travels
with it (listed in SHA256SUMS, so its signature covers it): what a reader
needs to know of the release, and nothing of the machine that built it.

  {"$schema": "idfield-release-manifest.schema.json", "format": 2,
   "version": ..., "commit": ..., "source_date_epoch": N,
   "copyright_holder": the holder LICENSE's copyright line names,
   "notes": the version's notes in CHANGELOG.md, as Markdown,
   "signed": {"openpgp": FINGERPRINT or null, "authenticode": true | false},
   "files": [{"name": ..., "kind": ..., "size": N, "sha256": ...,
              "target": ..., "platform": OS/ARCHITECTURE[/VARIANT],
              "machines": [what uname -m says, as the table's uname column, ...],
              "architecture": the package's, as the table's deb, rpm or msi column,
              "image_digest": the image's, sha256:...}, ...]}

files are every other file SHA256SUMS lists, from the pipeline's manifest
(tools/manifest), in its order; target and platform (the target
table's) where a file was built for a target, or where its name is the one
the table gives a target's file of its kind (a release made elsewhere);
for a tarball, the machines install.sh installs it on, and for a .deb,
RPM or MSI, its architecture; image_digest, the digest of
the image's index, by which a registry serves it (IMAGE@DIGEST). Its schema, beside this file, is published beside
it, under the name "$schema" gives. It is added to the pipeline's
manifest as the kind manifest.
"""
import json
import re
import sys
from pathlib import Path

from idfield_release import changelog, repository, targets
from idfield_release import manifest as pipeline_manifest

ROOT = Path(__file__).resolve().parents[2]

SCHEMA = "idfield-release-manifest.schema.json"
FORMAT = 2
# The name the table gives a target's file of each kind, and the column
# of the package kinds' architecture.
NAMES = {"tarball": lambda version, row: repository.tarball_name(version, row["target"]),
         "zip": lambda version, row: repository.zip_name(version, row["target"]),
         "msi": lambda version, row: repository.msi_name(version, row["msi"]),
         "deb": lambda version, row: repository.deb_name(version, row["deb"]),
         "rpm": lambda version, row: repository.rpm_name(version, row["rpm"])}


class Unfit(Exception):
    pass


def copyright_holder(license_text):
    """The holder LICENSE's copyright line names, as CMakeLists.txt reads
    it: "Copyright (c) YEARS HOLDER", YEARS digits, commas, blanks and
    dashes."""
    found = re.search(r"^Copyright \(c\) [0-9, -]+ ([^ ].*)$", license_text, re.M)
    if not found:
        raise Unfit("LICENSE has no line \"Copyright (c) YEAR HOLDER\"")
    return found[1]


def row_of(entry, version, rows):
    """The table's row of the target ENTRY was built for, or whose file of
    its kind has ENTRY's name; None for neither."""
    by_name = NAMES.get(entry["kind"])
    return next((row for row in rows if row["target"] == entry.get("target")
                 or (by_name and by_name(version, row) == entry["name"])), None)


def describe(dist):
    working = pipeline_manifest.read(dist)
    rows = targets.rows()
    files = []
    for entry in working["files"]:
        if entry["kind"] not in pipeline_manifest.LISTED or entry["kind"] == "manifest":
            continue
        described = {key: entry[key] for key in ("name", "kind", "size", "sha256")}
        row = row_of(entry, working["version"], rows)
        if row:
            described["target"] = row["target"]
            described["platform"] = row["platform"]
            if entry["kind"] == "tarball" and row["uname"] != "-":
                described["machines"] = row["uname"].split(",")
            if entry["kind"] in ("deb", "rpm", "msi") and row[entry["kind"]] != "-":
                described["architecture"] = row[entry["kind"]]
        if "image_digest" in entry:
            described["image_digest"] = entry["image_digest"]
        files.append(described)
    return {"$schema": SCHEMA, "format": FORMAT, "version": working["version"], "commit": working["commit"],
            "source_date_epoch": working["source_date_epoch"],
            "copyright_holder": copyright_holder((ROOT / "LICENSE").read_text()),
            "notes": changelog.notes((ROOT / "CHANGELOG.md").read_text(), working["version"]),
            "signed": working["signed"], "files": files}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pipeline/describe/run DIST")
    dist = Path(sys.argv[1])
    try:
        described = describe(dist)
    except (changelog.Unfit, Unfit) as unfit:
        sys.exit(f"pipeline/describe/run: {unfit}")
    name = pipeline_manifest.release_manifest_name(described["version"])
    (dist / name).write_text(json.dumps(described, indent=2) + "\n")
    pipeline_manifest.add(dist, "manifest", name)


if __name__ == "__main__":
    main()
