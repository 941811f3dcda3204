"""The helpers both Python suites share (tests/tools, the release tools'
own tests, and tests/release, the release checks), a module for each
role; docs/testing.md names each and what it gives. pytest.ini puts
tests/ on the path: a test imports `from support import ROOT, run` and
`from support.MODULE import ...`, never from another test module.
Nothing here asserts but what a helper must refuse; the tests do."""
import subprocess
from pathlib import Path

# The checkout the suites test.
ROOT = Path(__file__).resolve().parents[2]


def run(*command, check=False, **options):
    """COMMAND, its words strings or paths, run with its output captured:
    its result, status and all, unless CHECK (then a failure raises)."""
    return subprocess.run([str(word) for word in command], capture_output=True, check=check, **options)
