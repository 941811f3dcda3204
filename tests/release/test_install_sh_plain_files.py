"""install.sh installs only regular files, folders and links beside them, and
writes nowhere a planted path leads: run by the README's line under dash,
as nobody, from a repository that tools/repo made of the signed release,
served on 127.0.0.1.

A tarball holding a link that leads anywhere but beside it, a hard link, a
FIFO, a name with "..", or a member outside its folder, signed as the
release is (its SHA256SUMS line made again and signed with the release
key), is refused, status 1, and nothing is installed, changed or left in
TMPDIR. A link planted at the name the old installer wrote through
(bin/idfield.idfield-new) is left alone, and its target is never made; one
to a file of the user's where idfield or the receipt goes is replaced, the
file keeping its bytes and mode; one to a folder there is refused.
"""
import io
import os
import re
import stat
import tarfile

import pytest

from support import artifacts
from support.artifacts import run
from support.installs import readme_line
from support.nobody import NOBODY
from support.served import Repository


def members(tarball):
    """The tarball's members, with the bytes of each file."""
    with tarfile.open(tarball) as archive:
        return [(member, archive.extractfile(member).read() if member.isfile() else None) for member in archive]


def with_member(top, name, kind, link=""):
    """A change that adds to TOP's members one of KIND (a tarfile type)."""
    def change(listed):
        member = tarfile.TarInfo(f"{top}/{name}" if not name.startswith("/") else name.lstrip("/"))
        member.type, member.linkname, member.mode = kind, link, 0o644
        return listed + [(member, None)]
    return change


def binary_a_link(top, target):
    def change(listed):
        kept = [(member, data) for member, data in listed if member.name != f"{top}/bin/idfield"]
        member = tarfile.TarInfo(f"{top}/bin/idfield")
        member.type, member.linkname = tarfile.SYMTYPE, target
        return kept + [(member, None)]
    return change


# Each hostile tarball: its change to the release's members, given the
# tarball's folder and the user's HOME.
HOSTILE = {
    "binary-a-link-to-a-users-file": lambda top, home: binary_a_link(top, str(home / ".profile")),
    "a-link-in-share": lambda top, home: with_member(top, "share/idfield-link", tarfile.SYMTYPE, "/etc/passwd"),
    "a-hard-link": lambda top, home: with_member(top, "share/idfield-hard", tarfile.LNKTYPE, f"{top}/bin/idfield"),
    "a-fifo": lambda top, home: with_member(top, "share/idfield-fifo", tarfile.FIFOTYPE),
    "a-name-with-dot-dot": lambda top, home: with_member(top, "share/../../escaped", tarfile.REGTYPE),
    "a-member-outside-its-folder": lambda top, home: with_member(top, "/elsewhere", tarfile.REGTYPE),
}


def rewrite(tarball, change):
    listed = change(members(tarball))
    packed = io.BytesIO()
    with tarfile.open(fileobj=packed, mode="w:gz") as archive:
        for member, data in listed:
            if data is None and member.isreg():
                data = b""
            member.size = len(data) if data is not None else 0
            archive.addfile(member, io.BytesIO(data) if data is not None else None)
    tarball.chmod(0o644)
    tarball.write_bytes(packed.getvalue())


def signed_again(repository, release, tarball):
    """linux/VERSION/SHA256SUMS's line of TARBALL made again, and signed by
    the release key: what a thief with the key, or a bad build, serves."""
    sums = tarball.parent / "SHA256SUMS"
    sums.chmod(0o644)
    sums.write_text(re.sub(rf"^[0-9a-f]{{64}}(  {re.escape(tarball.name)})$",
                           lambda m: artifacts.sha256(tarball) + m[1], sums.read_text(), flags=re.M))
    (tarball.parent / "SHA256SUMS.asc").chmod(0o644)
    run("gpg", "--batch", "--yes", "--local-user", release.openpgp_key, "--armor", "--detach-sign",
        "--output", str(tarball.parent / "SHA256SUMS.asc"), str(sums), check=True)


@pytest.fixture
def repository(release, openpgp_key, tmp_path):
    served = Repository(tmp_path / "repo")
    assert served.add(release.dist).returncode == 0
    yield served
    served.stop()


@pytest.mark.parametrize("case", HOSTILE)
def test_refuses_a_hostile_tarball(case, repository, release, native_tarball, user):
    tarball = repository.folder / "linux" / release.version / native_tarball.name
    top = native_tarball.name.removesuffix(".tar.gz")
    rewrite(tarball, HOSTILE[case](top, user.home))
    signed_again(repository, release, tarball)
    before, mode = user.files(), (user.home / ".profile").stat().st_mode
    line = readme_line("install-sh", repository.url)
    result = user.run("dash", line)
    assert result.returncode == 1 and "holds something other than files, folders and links beside them" in result.stderr, \
        f"{line} with a tarball holding {case}: status {result.returncode}: {result.stderr}"
    assert user.files() == before and (user.home / ".profile").stat().st_mode == mode, \
        f"{line} with a tarball holding {case} changed HOME"
    assert user.left_in_tmp() == [], f"{line} left {user.left_in_tmp()} in TMPDIR"


def plant_link(user, path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    for folder in [path.parent, *path.parent.parents]:
        if folder == user.home:
            break
        os.chown(folder, NOBODY, NOBODY)
    path.symlink_to(target)
    os.lchown(path, NOBODY, NOBODY)


@pytest.mark.parametrize("planted", [".local/bin/idfield", ".local/share/idfield-install/receipt"])
def test_replaces_a_link_where_it_installs(planted, published, user):
    """A link to a file of the user's, where idfield or the receipt goes,
    is replaced by the file; what it points to keeps its bytes and mode."""
    plant_link(user, user.home / planted, user.home / ".profile")
    profile, mode = (user.home / ".profile").read_bytes(), stat.S_IMODE((user.home / ".profile").stat().st_mode)
    line = readme_line("install-sh", published.url)
    result = user.run("dash", line)
    assert result.returncode == 0, f"{line} with {planted} a link: status {result.returncode}: {result.stderr}"
    assert (user.home / planted).is_file() and not (user.home / planted).is_symlink(), \
        f"{line} left the link {planted}"
    assert (user.home / ".profile").read_bytes() == profile and \
        stat.S_IMODE((user.home / ".profile").stat().st_mode) == mode, f"{line} wrote through the link {planted}"


def test_refuses_a_link_to_a_folder_where_idfield_goes(published, user):
    (user.home / "elsewhere").mkdir()
    os.chown(user.home / "elsewhere", NOBODY, NOBODY)
    plant_link(user, user.home / ".local/bin/idfield", user.home / "elsewhere")
    before = user.files()
    line = readme_line("install-sh", published.url)
    result = user.run("dash", line)
    assert result.returncode == 1 and "is there and is not a file" in result.stderr, \
        f"{line} with ~/.local/bin/idfield a link to a folder: status {result.returncode}: {result.stderr}"
    assert user.files() == before and not list((user.home / "elsewhere").iterdir()), \
        f"{line} with ~/.local/bin/idfield a link to a folder changed HOME"


def test_writes_through_no_link_at_its_old_new_name(published, user):
    planted = user.home / ".local/bin/idfield.idfield-new"
    plant_link(user, planted, user.home / "authorized_keys")
    line = readme_line("install-sh", published.url)
    result = user.run("dash", line)
    assert result.returncode == 0, f"{line}: status {result.returncode}: {result.stderr}"
    assert planted.is_symlink() and not (user.home / "authorized_keys").exists(), \
        f"{line} wrote through the link {planted}"
    assert (user.home / ".local/bin/idfield").is_file() and not (user.home / ".local/bin/idfield").is_symlink(), \
        f"{result.stderr} {sorted(user.files())}"
