"""Each Linux tarball: gzip's header, its members, and the README's tar
command for it. Its binary is checked in test_binary.py."""
import artifacts
from artifacts import run


def test_gzip_header_holds_no_name_or_time(tarball):
    header = tarball.path.read_bytes()[:10]
    assert header[3:8] == bytes(5), f"gzip header {header.hex()}: flags and time must be zero (gzip --no-name)"


def test_members(tarball, opened, release):
    """One top folder, idfield-VERSION-TARGET; every member owned by root and
    dated SOURCE_DATE_EPOCH; exactly the install's files, with their modes."""
    _, members = opened(tarball)
    problems = artifacts.member_problems(members, tarball.name.removesuffix(".tar.gz"), artifacts.UNIX_FILES,
                                         release.epoch)
    assert not problems, "\n".join(problems)


def test_readme_tar_command_installs_it(tarball, release, build_of, readme_command, tmp_path):
    """The README's command for this tarball, run in the release folder as
    written, with a scratch prefix for /usr/local; the idfield it puts
    there runs the cases."""
    words = readme_command("tar", "-xzf", f"idfield-*-{tarball.row['target']}.tar.gz")
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    command = " ".join(str(prefix) if word == "/usr/local" else word for word in words)
    unpacked = run("bash", "-c", command, cwd=release.dist, text=True)
    assert unpacked.returncode == 0 and (prefix / "bin/idfield").is_file(), \
        f"{' '.join(words)} did not install bin/idfield: status {unpacked.returncode}, {unpacked.stderr}"
    failures = artifacts.case_failures([*build_of(tarball)["emulator"], str(prefix / "bin/idfield")])
    assert not failures, "\n".join(failures)
