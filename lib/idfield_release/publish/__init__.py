"""Publishing a release into the package repository, tools/repo: the
program and its order (repo), the keyring package with apt's entry and pin
(keyring_package), the apt and RPM indexes (indexes), the container
images' signatures it keeps (image_signatures), winget's and Scoop's
manifests (windows), install.sh (installer), and the downloads page and
feed (page). What it checks
of a release and a kept repository is verify's, the keys' standing and
signing keys', the repository's layout repository's. Here: the checkout
it publishes from, and how the outside tools it drives are run."""
import subprocess
from pathlib import Path

# The checkout: its README, LICENSE and CHANGELOG.md, debian/control, and
# the files under publish/ that go to users.
ROOT = Path(__file__).resolve().parents[3]


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


def output(*command, **options):
    return run(*command, capture_output=True, **options).stdout
