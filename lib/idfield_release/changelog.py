"""CHANGELOG.md's sections: a released version's notes, as the release's
manifest and its tag carry them. Notes hold no control character but tab
and line break (CR, LF): the feed that carries them is XML, which has no
way to write the others."""
import re

CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")


class Unfit(ValueError):
    pass


def check(changelog, start=0, end=None):
    """Refuses (Unfit) a control character in CHANGELOG[START:END], naming
    its line in CHANGELOG.md."""
    found = CONTROL.search(changelog, start, len(changelog) if end is None else end)
    if found:
        line = changelog.count("\n", 0, found.start()) + 1
        raise Unfit(f"CHANGELOG.md line {line} holds the control character U+{ord(found[0]):04X}: notes may hold "
                    "tab and line breaks, no other control character")


def notes(changelog, version):
    """The notes under CHANGELOG's "## [VERSION] - DATE", ending in a line
    break, or "" when it has no such heading (a release made elsewhere at
    another version); Unfit if they hold a control character."""
    found = re.search(rf"^## \[{re.escape(version)}\] - [^\n]*\n(.*?)(?=^## \[|\Z)", changelog, re.M | re.S)
    if not found:
        return ""
    check(changelog, found.start(1), found.end(1))
    return found[1].strip() + "\n"
