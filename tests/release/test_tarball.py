"""Each Linux tarball: gzip's header and the README's tar command for it
(its members are in test_members.py); the README's source install and
shell completion lines, which install the same files. Its binary is
checked in test_binary.py."""
import os

import pytest

from support import artifacts
from support.artifacts import run


def test_gzip_header_holds_no_name_or_time(tarball):
    header = tarball.path.read_bytes()[:10]
    assert header[3:8] == bytes(5), f"gzip header {header.hex()}: flags and time must be zero (gzip --no-name)"


def test_readme_tar_command_installs_it(tarball, release, build_of, readme_command, tmp_path):
    """The README's command for this tarball, run in the release folder as
    written, with a scratch prefix for /usr/local; the idfield it puts
    there runs the cases."""
    words = readme_command("tarball-install", "tar", "-xzf", "idfield-VERSION-TARGET.tar.gz")
    prefix = tmp_path / "prefix"
    prefix.mkdir()
    command = " ".join(str(prefix) if word == "/usr/local" else tarball.name if word.endswith(".tar.gz") else word
                       for word in words)
    unpacked = run("bash", "-c", command, cwd=release.dist, text=True)
    assert unpacked.returncode == 0 and (prefix / "bin/idfield").is_file(), \
        f"{' '.join(words)} did not install bin/idfield: status {unpacked.returncode}, {unpacked.stderr}"
    failures = artifacts.case_failures([*build_of(tarball)["emulator"], str(prefix / "bin/idfield")])
    assert not failures, "\n".join(failures)


def test_readme_source_install(release, readme_command, tmp_path):
    """The README's cmake --install, from the project root with a scratch
    prefix for /usr/local, after the release build: exactly the install's
    files, and an idfield that runs the cases."""
    words = readme_command("source-install", "cmake", "--install")
    prefix = tmp_path / "prefix"
    installed = run(*[str(prefix) if word == "/usr/local" else word for word in words], cwd=artifacts.ROOT, text=True)
    assert installed.returncode == 0, f"{' '.join(words)}: status {installed.returncode}: {installed.stderr}"
    found = {str(p.relative_to(prefix)): os.readlink(p) if p.is_symlink() else p.stat().st_mode & 0o7777
             for p in prefix.rglob("*") if not p.is_dir() or p.is_symlink()}
    assert found == artifacts.UNIX_FILES, \
        f"{' '.join(words)} installs {sorted(set(found.items()) ^ set(artifacts.UNIX_FILES.items()))} otherwise"
    failures = artifacts.case_failures([str(prefix / "bin/idfield")])
    assert not failures, "\n".join(failures)


# Each shell, by the start-up file the README's line names: how it shows
# that the line found idfield's completion, and what it shows.
COMPLETION_SHELLS = {
    "bash": ("~/.bashrc", ["bash", "--norc", "--noprofile", "-c",
                           "source /usr/share/bash-completion/bash_completion; {line}; complete -p idfield"],
             "complete -F _idfield idfield"),
    "zsh": ("~/.zshrc",
            ["zsh", "-f", "-c", "{line}; autoload -Uz compinit; compinit -u -D; print -r -- $_comps[idfield]"],
            "_idfield"),
    "fish": ("config.fish", ["fish", "--no-config", "-c", "{line}; complete -C 'idfield 8086:1c3a v'"], "vendor"),
}


@pytest.mark.parametrize("shell", COMPLETION_SHELLS)
def test_readme_completion_line(shell, native_tarball, opened, tmp_path):
    """The README's start-up line for the shell, with PREFIX the folder the
    build machine's tarball unpacked into and its bin/ on PATH: the shell
    then completes idfield."""
    startup, command, shown = COMPLETION_SHELLS[shell]
    prefix = opened(native_tarball)[0] / native_tarball.name.removesuffix(".tar.gz")
    lines = [line.split("#")[0].strip() for line in artifacts.readme_lines("completion")
             if startup in line.partition("#")[2]]
    assert lines, f"README.md's completion block has no line for {startup}"
    line = lines[0].replace("PREFIX", str(prefix))
    env = {**os.environ, "HOME": str(tmp_path), "PATH": f"{prefix}/bin:{os.environ['PATH']}"}
    result = run(*[word.format(line=line) for word in command], cwd=tmp_path, env=env, text=True)
    assert shown in result.stdout, f"{line}: {shell} does not complete idfield: {result.stdout!r} {result.stderr!r}"
