"""SHA256SUMS: one line per artifact, by bare name, each sum right."""
import artifacts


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
