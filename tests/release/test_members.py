"""Each archive's members, as its format records them: one top folder (a
tarball's and a ZIP's idfield-VERSION-TARGET, a package's usr/), every
member owned by root where the format records an owner, dated
SOURCE_DATE_EPOCH, and exactly the files it must hold, with their modes
(or a link's target). The RPM's as its header records them."""
from support import artifacts

# By kind of archive: its top folder, the files it holds, and when its
# members are dated. ZIP times have a resolution of two seconds, and zip
# rounds odd ones up.
MEMBERS = {
    "tarball": (lambda name: name.removesuffix(".tar.gz"), artifacts.UNIX_FILES, lambda epoch: epoch),
    "zip": (lambda name: name.removesuffix(".zip"), artifacts.WINDOWS_FILES, lambda epoch: epoch + epoch % 2),
    # Debian's places, its documents compressed.
    "deb": (lambda name: "usr", artifacts.DEB_FILES, lambda epoch: epoch),
    # The install rules' files, the man page compressed.
    "rpm": (lambda name: "usr", artifacts.RPM_FILES, lambda epoch: epoch),
}


def test_members(archive, opened, release):
    top, files, stamp = MEMBERS[archive.kind]
    _, members = opened(archive)
    problems = artifacts.member_problems(members, top(archive.name), files, stamp(release.epoch))
    assert not problems, "\n".join(problems)
