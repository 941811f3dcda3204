#!/usr/bin/python3
"""The README's labelled blocks, for every suite that runs what the README
shows, and for the downloads page, which shows them: a fenced code block
whose opening fence follows a line that names it, <!-- NAME -->. A block
is found by its name, so the prose around it can change freely.

  lib/idfield_release/readme.py NAME OUTPUT   writes the block's text to
                                              OUTPUT (how the C++ suite's
                                              build and .ci/run get one)
"""
import re
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"
LABELLED = re.compile(r"^<!-- ([a-z0-9-]+) -->\n```[a-z]*\n(.*?)^```$", re.M | re.S)


def blocks(readme=README):
    """Every labelled block of the README: name to text. A name given twice
    is an error."""
    found = {}
    for match in LABELLED.finditer(Path(readme).read_text()):
        if match[1] in found:
            raise ValueError(f"{readme} labels two blocks {match[1]}")
        found[match[1]] = match[2]
    return found


def block(name, readme=README):
    """The text of the block labelled NAME, as a user copies it."""
    found = blocks(readme)
    if name not in found:
        raise KeyError(f"{readme} has no block labelled <!-- {name} -->")
    return found[name]


def lines(name, readme=README):
    """The block's lines, without blank ones and outer blanks."""
    return [line.strip() for line in block(name, readme).splitlines() if line.strip()]


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: lib/idfield_release/readme.py NAME OUTPUT")
    try:
        text = block(sys.argv[1])
    except (KeyError, ValueError) as error:
        sys.exit(f"lib/idfield_release/readme.py: {error.args[0]}")
    Path(sys.argv[2]).write_text(text)
