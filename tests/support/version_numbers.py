"""Versions as the tests make them: the release checks' upgrades and the
release command's tests both package or cut the next patch version."""
import re


def next_version(version):
    """The next patch version: 1.0.9 gives 1.0.10."""
    return re.sub(r"[0-9]+$", lambda m: str(int(m[0]) + 1), version)
