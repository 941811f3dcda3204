"""Scratch clones of this checkout, for tests that work as a maintainer on
another machine would: HEAD, with the checkout's changes to its tracked
files (and the new files it has staged) on top. Made without the
checkout's index lock, which git stash create takes: the suites run beside
one another, and each may make clones at once."""
import os
import subprocess
from pathlib import Path

from support import ROOT

# git diff's refresh of the index is an optional lock, skipped so.
NO_LOCKS = {**os.environ, "GIT_OPTIONAL_LOCKS": "0"}


def scratch_clone(into):
    """A clone of this checkout at INTO, its changes on top, staged there.
    Returns INTO."""
    subprocess.run(["git", "clone", "--quiet", "--shared", str(ROOT), str(into)], check=True, capture_output=True)
    changes = subprocess.run(["git", "-C", str(ROOT), "diff", "--binary", "HEAD"], check=True, capture_output=True,
                             env=NO_LOCKS).stdout
    if changes:
        subprocess.run(["git", "-C", str(into), "apply", "--index", "--whitespace=nowarn"], input=changes,
                       check=True, capture_output=True)
    return Path(into)
