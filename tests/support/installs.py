"""install.sh as a user runs it: the README's one-line blocks for a
repository, and what is wrong with what it installed."""
from support import artifacts


def readme_line(label, url, shell="sh", fetch="curl"):
    """The README's one-line block LABEL, for the repository at URL, with
    its "| sh" run by SHELL and the script fetched by FETCH."""
    (line,) = artifacts.readme_lines(label)
    line = line.replace("REPO_URL", url).replace("| sh", f"| {shell}")
    if fetch == "wget":
        line = line.replace("curl -fsSL ", "wget -qO- ")
    return line


def installed_problems(user, command_prefix=()):
    """What is wrong with the idfield in ~/.local/bin: missing, or failing
    a case (run under COMMAND_PREFIX, an emulator)."""
    binary = user.home / ".local/bin/idfield"
    if not binary.is_file():
        return [f"no {binary}: found {sorted(user.files())}"]
    return artifacts.case_failures([*command_prefix, str(binary)])
