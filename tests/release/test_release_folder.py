"""The release folder once the release checks have run: the files of the
release and nothing else, since the maintainer uploads it whole. The
checks open, install and rebuild copies elsewhere; tests/run-all runs this
module after all of them."""


def test_holds_the_release_alone(sums, release):
    listed = {line.split("  ", 1)[1] for line in sums.path.read_text().splitlines()}
    signed = {"SHA256SUMS.asc", "idfield-signing-key.asc"} if release.openpgp_key else set()
    expected = listed | {"SHA256SUMS"} | signed
    found = {str(p.relative_to(release.dist)) for p in release.dist.rglob("*")}
    assert found == expected, \
        f"{release.dist} holds {sorted(found - expected)} beside the release, and lacks {sorted(expected - found)}"
