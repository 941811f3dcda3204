"""What the release's stages, its publishing and its checks share in Python:
the build state (build_state), a build's description of itself
(build_info), the target table's one reader (targets), cutting a release
(release), the name of each file of a release and where the package
repository holds each and what it may keep (repository), the checks of a
release folder and a kept repository before publishing (verify),
publishing itself (the subpackage publish, tools/repo), the OpenPGP keys
that sign and their standing (keys), a folder replaced at once by one
writer at a time (folders), a release's provenance (provenance), the
README's labelled blocks (readme), a version's notes in CHANGELOG.md
(changelog) and as the downloads page shows them (notes). Found through
PYTHONPATH, which the commands that run them set (pipeline/stage.bash,
tools/*) and pytest.ini for the tests."""
