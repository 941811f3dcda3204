"""apt, dnf and zypper as a user drives them with the README's blocks: apt
in a new Debian system (the release checks' new_debian), dnf and zypper on
scratch roots (support.artifacts.scratch_root_command)."""
import shlex

import pytest

from support import artifacts
from support.artifacts import HOST_ARCH, run, scratch_root_command

# Each manager's blocks of the README, by label: the block that adds the
# repository and installs idfield, and what dnf and zypper users run once
# a key is revoked; and how the manager's line starts in the blocks that
# hold a line for each manager (SHARED).
README = {
    "apt": {"block": "apt-setup", "line": "sudo apt "},
    "dnf": {"block": "dnf-setup", "line": "sudo dnf ", "revoke": "dnf-revoke"},
    "zypper": {"block": "zypper-setup", "line": "sudo zypper ", "revoke": "zypper-revoke"},
}
# The blocks of a line per manager: the update, and going back.
SHARED = {"update": "update", "back": "go-back"}


def native(release, kind):
    """The release's .deb or RPM that the build machine installs."""
    (artifact,) = [a for a in release.of_kind(kind) if artifacts.runs_here(a)]
    return artifact


def apt_system(new_debian, repository):
    """The new Debian system, its apt set to answer yes as a user would and
    to see idfield's repository alone: Debian's own would be fetched from
    the network at every update. Returns a function that runs the README's
    lines there, as one script, stopping at the first that fails."""
    (new_debian.root / "etc/apt/apt.conf.d/90yes").write_text('APT::Get::Assume-Yes "true";\n')
    for sources in (new_debian.root / "etc/apt/sources.list.d").glob("*"):
        sources.unlink()

    def run_lines(*lines):
        script = new_debian.root / "root/readme.sh"
        script.write_text("\n".join(repository.as_user(*lines)) + "\n")
        return new_debian.run("sh", "-e", "readme.sh")
    return run_lines


def apt_installed(new_debian):
    query = new_debian.run("dpkg-query", "-W", "-f", "${Version} ${db:Status-Status}", "idfield")
    return query.stdout if query.returncode == 0 else ""


def readme(manager, part):
    """The README's lines for the manager's part (README and SHARED above)."""
    if part not in SHARED:
        return artifacts.readme_lines(README[manager][part])
    lines = [line for line in artifacts.readme_lines(SHARED[part]) if line.startswith(README[manager]["line"])]
    if not lines:
        pytest.fail(f"README.md's {SHARED[part]} block has no line for {manager}", pytrace=False)
    return lines


def rpm_lines(root, repository, lines, trust_new_keys=False):
    """The README's lines for an RPM manager, each command as it runs on
    the scratch root (scratch_root_command): a list of (words, env)."""
    commands = []
    for line in repository.as_user(*lines):
        for command in line.split("&&"):
            commands.append(scratch_root_command(root, HOST_ARCH, shlex.split(command), trust_new_keys=trust_new_keys))
    return commands


def run_rpm_lines(commands):
    """Runs the commands in turn, up to one that fails: its status and
    output, and the command."""
    for words, env in commands:
        result = run(*words, text=True, env=env)
        if result.returncode != 0:
            break
    return result, " ".join(words)
