"""CHANGELOG.md's sections: a released version's notes, as the release's
manifest and its tag carry them."""
import re


def notes(changelog, version):
    """The notes under CHANGELOG's "## [VERSION] - DATE", ending in a line
    break, or "" when it has no such heading (a release made elsewhere at
    another version)."""
    found = re.search(rf"^## \[{re.escape(version)}\] - [^\n]*\n(.*?)(?=^## \[|\Z)", changelog, re.M | re.S)
    return found[1].strip() + "\n" if found else ""
