"""install.sh, the installer for any Linux that the package repository
serves at its root: publish/install.sh.j2 rendered with what it needs to
know, and no more (Jinja, nothing else filled in):

  base_url        where the repository is served, in its usage lines and
                  as repo_url, shell-quoted
  keys            the repository's keyring (binary), in base64, which
                  install.sh decodes to check SHA256SUMS.asc
  standing        whether each key could sign when it was published: the
                  lines check-signature.sh reads
  check_signature publish/check-signature.sh, the check itself
  tarballs        the newest release's tarballs, each its target and the
                  machines it installs on, as the release manifest
                  names them (a tarball it gives no machines is offered
                  to none)
  latest, folder, tarball, top
                  where the newest version's number is, and a version's
                  tarballs, their names and top folder, as
                  lib/idfield_release/repository.py gives them

Every value is checked before it goes in: the base URL printable ASCII
without blanks, the targets and machines plain words, and no line of a
here-document its closing word; anything else is refused.
"""
import base64
import re
from pathlib import Path

import jinja2

from idfield_release import repository
from idfield_release.verify import Refused

PUBLISH = Path(__file__).resolve().parents[3] / "publish"
TEMPLATE = "install.sh.j2"
CHECK_SIGNATURE = PUBLISH / "check-signature.sh"
# What may go in unquoted: a target (in file names and awk's fields) and
# a machine (as uname -m says it, with /32 or /64).
TARGET = re.compile(r"[A-Za-z0-9._+-]+")
MACHINE = re.compile(r"[A-Za-z0-9_]+(/(32|64))?")
# Where install.sh finds the newest version and a release's tarball, in
# the shell's words for them: $version and $target are its variables.
SHELL_NAMES = {"latest": repository.LATEST, "tarball": repository.tarball_name("$version", "$target"),
               "top": repository.archive_folder("$version", "$target"),
               "folder": repository.path_of("tarball", "", "$version").rstrip("/")}
# The base URL is in comment lines as it is: no line break, no blank, no
# control character.
URL = re.compile(r"[!-~]+")


def sh_quote(value):
    """VALUE as one single-quoted sh word."""
    return "'" + value.replace("'", "'\\''") + "'"


def heredoc(text, delimiter):
    """TEXT, refused if a line of it would end the here-document DELIMITER."""
    if delimiter in text.splitlines():
        raise Refused(f"install.sh cannot carry a line {delimiter!r} inside its here-document {delimiter}")
    return text


def tarballs(release):
    """The tarballs of the release manifest RELEASE (None: no release has
    tarballs) that name their machines, in its order."""
    offered = []
    for entry in (release or {"files": []})["files"]:
        if entry["kind"] != "tarball" or "machines" not in entry:
            continue
        target, machines = entry["target"], entry["machines"]
        if not TARGET.fullmatch(target) or not all(MACHINE.fullmatch(machine) for machine in machines):
            raise Refused(f"{entry['name']}'s target {target!r} or machines {machines!r} cannot go into install.sh: "
                          "a target is letters, digits and ._+-, a machine letters, digits and _ with /32 or /64")
        offered.append({"target": target, "machines": machines})
    return offered


def check_address(base_url):
    """Refuses a BASE_URL install.sh cannot carry (nor apt's entry, which
    is one line)."""
    if not URL.fullmatch(base_url):
        raise Refused(f"{base_url!r} cannot go into install.sh: an address is printable ASCII without blanks")


def render(base_url, keyring, standing, release):
    """install.sh's text for the repository at BASE_URL, its keys the
    binary KEYRING, STANDING check-signature.sh's lines of them, and
    RELEASE the release manifest of the newest release with tarballs."""
    check_address(base_url)
    environment = jinja2.Environment(loader=jinja2.FileSystemLoader(PUBLISH), autoescape=False,
                                     keep_trailing_newline=True, trim_blocks=True,
                                     undefined=jinja2.StrictUndefined)
    environment.filters.update(sh_quote=sh_quote, heredoc=heredoc)
    return environment.get_template(TEMPLATE).render(
        base_url=base_url, keys=base64.encodebytes(keyring).decode().rstrip("\n"), standing=standing.splitlines(),
        check_signature=CHECK_SIGNATURE.read_text(), tarballs=tarballs(release), **SHELL_NAMES)
