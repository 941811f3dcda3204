"""The helpers both Python suites share (tests/tools, the release tools'
own tests, and tests/release, the release checks), each module by role:

  artifacts        what a release is made of and how each kind of file is opened
  releases         newer releases and releases of packages made here
  stand_in         a release made elsewhere, finished by the project's own commands
  openpgp_keys     keys made now, revocations, the table of signatures
  dead_keys        the repositories of revoked, subkeyed and expiring keys
  served           a package repository served on 127.0.0.1
  package_managers apt, dnf and zypper as the README's blocks drive them
  installs         install.sh's installs, as a user runs it
  key_scenarios    a repository over its keys' life, as apt, dnf and zypper see it
  windows          Windows' registry under Wine and an MSI's tables
  winget_scoop     the Windows package managers' manifests, offline
  schemas          a document against its JSON schema
  containers       podman and a dockerd of the test's own
  nobody           commands run as an unprivileged user
  clones           scratch clones of this checkout
  trees            a folder's whole state
  version_numbers  the versions the tests make

pytest.ini puts tests/ on the path: a test imports `from support import
ROOT, run` and `from support.MODULE import ...`. Nothing here asserts but
what a helper must refuse; the tests do."""
import subprocess
from pathlib import Path

# The checkout the suites test.
ROOT = Path(__file__).resolve().parents[2]


def run(*command, check=False, **options):
    """COMMAND, its words strings or paths, run with its output captured:
    its result, status and all, unless CHECK (then a failure raises)."""
    return subprocess.run([str(word) for word in command], capture_output=True, check=check, **options)
