"""SHA256SUMS: one line per artifact, by bare name, each sum right."""
from support import artifacts


def listed(sums):
    return dict(reversed(line.split("  ", 1)) for line in sums.path.read_text().splitlines())


def test_names_exactly_the_artifacts(sums, release):
    expected = {a.name for a in release.artifacts if a.kind in artifacts.LISTED_KINDS}
    found = set(listed(sums))
    assert found == expected, f"SHA256SUMS names {sorted(found)}; expected {sorted(expected)}"


def test_sum_matches(release, sums, artifact):
    digest = listed(sums).get(artifact.name)
    assert digest, f"SHA256SUMS has no line for {artifact.name}"
    assert artifact.path.is_file(), f"SHA256SUMS names {artifact.name}, which is not in {release.dist}"
    assert artifacts.sha256(artifact.path) == digest, \
        f"{artifact.name} has the SHA-256 {artifacts.sha256(artifact.path)}, SHA256SUMS says {digest}"


def test_manifest_describes_the_release(sums, release):
    """The build state, beside the folder and not in it, gives every
    file its SHA-256 as the file has it, and the one SHA256SUMS lists."""
    manifest = artifacts.build_state.read(release.dist)
    assert not (release.dist / artifacts.build_state.path_of(release.dist).name).exists()
    wrong = [f["name"] for f in manifest["files"] if artifacts.sha256(release.dist / f["name"]) != f["sha256"]]
    assert not wrong, f"the manifest's SHA-256 is not the file's for {wrong}"
    stated = {f["name"]: f["sha256"] for f in manifest["files"]}
    differing = {name for name, digest in listed(sums).items() if stated.get(name) != digest}
    assert not differing, f"SHA256SUMS and the manifest disagree on {sorted(differing)}"
