"""The release folder once the release checks have run: the files of the
release and nothing else, since the maintainer uploads it whole. The
checks open, install and rebuild copies elsewhere; tests/run-all runs this
module after all of them. A signed release also holds its provenance: the
layout (which SHA256SUMS lists) and a link per stage of pipeline/stages,
STEP.KEYID.link, STEP the stage's words joined by "-", KEYID the first 8
hex digits of the release key's fingerprint; and, once a rebuilder the
layout names has made one (docs/release.md), the rebuild's link."""
import json

from support.artifacts import ROOT


def stage_links(fingerprint):
    steps = ["-".join(line.split()) for line in (ROOT / "pipeline" / "stages").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    return {f"{step}.{fingerprint[:8].lower()}.link" for step in steps}


def rebuild_links(layout):
    """The names the layout's rebuilders' links have."""
    steps = json.loads(layout.read_text())["signed"]["steps"]
    return {f"rebuild.{key[:8]}.link" for step in steps if step["name"] == "rebuild" for key in step["pubkeys"]}


def test_holds_the_release_alone(sums, release):
    listed = {line.split("  ", 1)[1] for line in sums.path.read_text().splitlines()}
    signed = {"SHA256SUMS.asc", "idfield-signing-key.asc"} | stage_links(release.openpgp_key) \
        if release.openpgp_key else set()
    expected = listed | {"SHA256SUMS"} | signed
    found = {str(p.relative_to(release.dist)) for p in release.dist.rglob("*")}
    if release.openpgp_key:
        expected |= found & rebuild_links(release.of_kind("layout")[0].path)
    assert found == expected, \
        f"{release.dist} holds {sorted(found - expected)} beside the release, and lacks {sorted(expected - found)}"
