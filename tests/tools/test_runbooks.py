"""The runbooks say what CI runs: each command tests/run-all runs of the
release's tools and checks (tools/dist, the rebuild, every pytest run) is a
line of a fenced block in docs/testing.md, word for word, and those of the
release in docs/release.md; and a pytest run those blocks give with a
number of processes (-n) is one tests/run-all makes."""
import re

import pytest

from support import ROOT

# The commands of tests/run-all the runbooks must give, and which of them
# the release runbook gives (the release tools' own tests are not run to
# release).
COMMAND = re.compile(r"(/usr/bin/python3 -m pytest .*|bash tools/dist|bash tests/release/rebuild .*)$")


def run_all_commands():
    """tests/run-all's commands that COMMAND matches, continuation lines
    joined, a beside "PART" in front of one taken off."""
    text = re.sub(r"\\\n\s*", "", (ROOT / "tests" / "run-all").read_text())
    found = []
    for line in text.splitlines():
        line = re.sub(r'^beside "[^"]*" ', "", line.strip())
        if not line.startswith("#") and COMMAND.match(line):
            found.append(line)
    return found


def block_lines(document):
    """Each line inside the document's fenced blocks, without a trailing
    comment and outer blanks."""
    lines, inside = [], False
    for line in (ROOT / "docs" / document).read_text().splitlines():
        if line.strip().startswith("```"):
            inside = not inside
        elif inside:
            lines.append(re.sub(r"\s+# .*$", "", line).strip())
    return lines


@pytest.mark.parametrize("document", ["testing.md", "release.md"])
def test_runbook_gives_what_ci_runs(document):
    commands = run_all_commands()
    assert commands, "tests/run-all runs none of the commands COMMAND matches: change COMMAND with it"
    wanted = commands if document == "testing.md" else [c for c in commands if "tests/tools" not in c]
    lines = block_lines(document)
    missing = [command for command in wanted if command not in lines]
    assert not missing, f"docs/{document} does not give, as tests/run-all runs them: {missing}"
    stale = [line for line in lines if "-m pytest" in line and " -n " in line and line not in commands]
    assert not stale, f"docs/{document} gives pytest runs tests/run-all does not make: {stale}"
