"""tools/setup --outside, which tests/run-all asks before anything else: a
group with a .NET tool on a machine without the .NET SDK is refused at
once, naming the SDK and how to get it; with dotnet on PATH, or for groups
that need no .NET tool, it passes. PATH holds only the commands the check
may use, and a stand-in dotnet where the case has one."""
import shutil
import subprocess

import pytest

from support import ROOT

COMMANDS = ("bash", "dirname", "awk")
CASES = {
    "checks without dotnet": ("checks", False, 1, "apt-get install dotnet-sdk-10.0"),
    "checks with dotnet": ("checks", True, 0, "nothing needed is outside"),
    "build without dotnet": ("build", False, 0, "nothing needed is outside"),
}


@pytest.mark.parametrize("group, has_dotnet, status, message", CASES.values(), ids=CASES.keys())
def test_outside_names_the_dotnet_sdk(tmp_path, group, has_dotnet, status, message):
    for command in COMMANDS:
        (tmp_path / command).symlink_to(shutil.which(command))
    if has_dotnet:
        (tmp_path / "dotnet").write_text("#!/bin/sh\nexit 0\n")
        (tmp_path / "dotnet").chmod(0o755)
    result = subprocess.run([shutil.which("bash"), str(ROOT / "tools" / "setup"), "--outside", group],
                            env={"PATH": str(tmp_path)}, capture_output=True, text=True)
    assert result.returncode == status, result.stdout + result.stderr
    assert message in result.stdout + result.stderr
    if status:
        assert "the .NET SDK (dotnet)" in result.stderr
