"""PowerShell, run for real (pwsh, as tools/setup installs it): the
completion script the ZIP carries, loaded under Set-StrictMode -Version
Latest, offers the keywords where they go and nowhere else; the README's
line for $PROFILE loads it in a new pwsh; the README's usage block captures
the field and takes the error branch for each failure the Linux binary
gives (the -1 an unknown keyword gives on Windows is the cmd test's, under
Wine).
"""
import json
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from support import artifacts
from support.artifacts import run

# Where tools/setup installs PowerShell, a .NET tool (dotnet_tools there).
PWSH = Path("/usr/local/lib/idfield-tools/dotnet-tools/pwsh")

# What has been typed, and the keywords Tab must then offer: both for the
# second argument, those that start with what is typed of it, whatever its
# case; neither for the first or the third.
TAB_CASES = {
    "idfield 8086:1c3a ": ["vendor", "device"],
    "idfield.exe 8086:1c3a ": ["vendor", "device"],
    "idfield.exe 8086:1c3a d": ["device"],
    "idfield 8086:1c3a d": ["device"],
    "idfield 8086:1c3a V": ["vendor"],
    "idfield.exe 8086:1c3a V": ["vendor"],
    "idfield 8086:1c3a 'de": ["device"],
    "idfield 8086:1c3a x": [],
    "idfield ": [],
    "idfield 8086:1c3a vendor ": [],
}


@pytest.fixture(scope="session")
def pwsh():
    if not PWSH.is_file():
        pytest.fail(f"no {PWSH}: run bash tools/setup checks, which installs PowerShell with the .NET SDK",
                    pytrace=False)
    return PWSH


def run_pwsh(pwsh, script, home, cwd, *options, env=None):
    """SCRIPT run by a new pwsh, with HOME its own (so its $PROFILE is a
    scratch file there), in the folder CWD; without a profile unless
    OPTIONS ask for one.

    PowerShell finds its file-system drive among the mounts, and fails to
    load a module or start a program where / is not a mount point, as in a
    new system entered by chroot. There pwsh runs in a mount namespace of
    its own, chrooted into a bind mount of /, which is one."""
    command = [str(pwsh), "-NonInteractive", *options, "-Command", script]
    environment = {**os.environ, "HOME": str(home), "DOTNET_CLI_TELEMETRY_OPTOUT": "1",
                   "POWERSHELL_TELEMETRY_OPTOUT": "1", "POWERSHELL_UPDATECHECK": "Off", **(env or {})}
    if artifacts.root_is_a_mount_point():
        return run(*command, cwd=cwd, text=True, env=environment)
    mount_point = Path(tempfile.mkdtemp(prefix="root-", dir="/var/tmp"))
    try:
        # (unshare cannot make a chroot's root private, as it is no mount
        # point; the mounts made here go with the namespace.)
        return run("unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
                   'root=$1 dir=$2; shift 2; mount --rbind / "$root" && exec chroot "$root" env -C "$dir" "$@"',
                   "sh", str(mount_point), str(cwd), *command, cwd="/", text=True, env=environment)
    finally:
        mount_point.rmdir()


def offered(pwsh, load, home, cwd, *options, env=None):
    """What TabExpansion2 offers for each of TAB_CASES, after LOAD, under
    Set-StrictMode -Version Latest: typed text to the completions' texts."""
    # A single-quoted string of PowerShell doubles its quotes.
    typed = json.dumps(list(TAB_CASES)).replace("'", "''")
    script = (f"Set-StrictMode -Version Latest; $ErrorActionPreference = 'Stop'; {load}\n"
              f"$found = @{{}}\n"
              f"foreach ($typed in (ConvertFrom-Json '{typed}')) {{\n"
              f"    $result = TabExpansion2 -inputScript $typed -cursorColumn $typed.Length\n"
              f"    $found[$typed] = @($result.CompletionMatches | ForEach-Object {{ $_.CompletionText }})\n"
              f"}}\n"
              f"ConvertTo-Json -Compress $found")
    result = run_pwsh(pwsh, script, home, cwd, *options, env=env)
    assert result.returncode == 0 and not result.stderr, \
        f"pwsh: status {result.returncode}: {result.stderr}{result.stdout}"
    return json.loads(result.stdout)


def keyword_problems(found):
    problems = []
    for typed, expected in TAB_CASES.items():
        keywords = [text for text in found.get(typed) or [] if text in ("vendor", "device")]
        if sorted(keywords) != sorted(expected):
            problems.append(f"{typed!r}: offers {found.get(typed)}, keywords {expected} expected")
    return problems


def zip_folder(zip_archive, opened):
    return opened(zip_archive)[0] / zip_archive.name.removesuffix(".zip")


def test_completion_from_the_zip(zip_archive, opened, pwsh, tmp_path):
    """The ZIP's idfield.ps1, dot-sourced under strict mode, offers vendor
    and device for the second argument of idfield and idfield.exe, as typed
    in any case, and neither for the first or the third. Run in an empty
    folder: no file name there can look like a keyword."""
    script = zip_folder(zip_archive, opened) / artifacts.POWERSHELL_COMPLETION
    empty = tmp_path / "empty"
    empty.mkdir()
    found = offered(pwsh, f". '{script}'", tmp_path, empty, "-NoProfile")
    problems = keyword_problems(found)
    assert not problems, "\n".join(problems)


def test_readme_profile_lines(zip_archive, opened, pwsh, tmp_path):
    """The README's lines that add the completion to $PROFILE, run in a
    pwsh whose HOME, and so profile, is new, with the ZIP's files where
    the MSI installs them ($env:ProgramFiles\\idfield): a new pwsh that
    reads its profile then completes idfield."""
    lines = artifacts.readme_lines("powershell-completion")
    program_files = tmp_path / "Program Files"
    shutil.copytree(zip_folder(zip_archive, opened), program_files / "idfield")
    home, empty = tmp_path / "home", tmp_path / "empty"
    home.mkdir()
    empty.mkdir()
    env = {"ProgramFiles": str(program_files)}
    added = run_pwsh(pwsh, "\n".join(lines), home, empty, "-NoProfile", env=env)
    assert added.returncode == 0 and not added.stderr, f"{lines}: status {added.returncode}: {added.stderr}"
    profiles = [p for p in home.rglob("*.ps1")]
    assert len(profiles) == 1, f"{lines} wrote {profiles}, not one profile under the new HOME"
    found = offered(pwsh, "", home, empty, env=env)
    problems = keyword_problems(found)
    assert not problems, f"with the profile {profiles[0]}:\n{profiles[0].read_text()}\n" + "\n".join(problems)


# The README's usage block with its first line, the identifier and the
# keyword, as given and changed: what it must then write, and where.
USAGE_CASES = {
    "as-given": (None, "stdout", "vendor field: 8086"),
    "device": ("$id, $keyword = '8086:1c3a', 'device'", "stdout", "device field: 1c3a"),
    "short-id": ("$id, $keyword = '8086:1c3', 'vendor'", "stderr", "not an identifier: 8086:1c3"),
    "not-a-keyword": ("$id, $keyword = '8086:1c3a', 'model'", "stderr", "not a keyword: model"),
}


@pytest.mark.parametrize("case", USAGE_CASES)
def test_readme_usage_block(case, native_tarball, opened, pwsh, tmp_path):
    """The README's PowerShell usage block, run by pwsh with the build
    machine's tarball's idfield on PATH: the field on success, and the
    error branch that names the failure for a short identifier and an
    unknown keyword."""
    first_line, stream, expected = USAGE_CASES[case]
    lines = artifacts.readme_lines("powershell-usage")
    assert lines[0].startswith("$id, $keyword = "), f"the usage block starts {lines[0]!r}, not with $id, $keyword"
    if first_line:
        lines[0] = first_line
    prefix = opened(native_tarball)[0] / native_tarball.name.removesuffix(".tar.gz")
    result = run_pwsh(pwsh, "\n".join(lines), tmp_path, tmp_path, "-NoProfile",
                      env={"PATH": f"{prefix}/bin:{os.environ['PATH']}"})
    written = {"stdout": result.stdout, "stderr": result.stderr}
    other = "stderr" if stream == "stdout" else "stdout"
    assert expected in written[stream] and not written[other].strip(), \
        f"with {lines[0]!r}: {stream} {written[stream]!r}, {other} {written[other]!r}; {expected!r} expected"
