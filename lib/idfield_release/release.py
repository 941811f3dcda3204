"""tools/release VERSION: cuts release VERSION (MAJOR.MINOR.PATCH) on a clean
tree, from the notes under "## [Unreleased]" in CHANGELOG.md:

  1. moves those notes under "## [VERSION] - DATE" (today, UTC);
  2. sets VERSION in project() of CMakeLists.txt (tools/version);
  3. writes debian/changelog's entry for VERSION from the same notes, with
     the maintainer of its latest entry (python3-debian's Changelog);
  4. commits the three files as "Release VERSION";
  5. tags that commit vVERSION, annotated, with the notes as its message.

It stops with a message and status 1, having changed nothing, when the tree
is not clean, Unreleased holds no note, VERSION is not MAJOR.MINOR.PATCH or
not above the current version, or the tag exists. Then tools/dist builds
the release (docs/release.md).

tools/release --tag VERSION: makes step 5's tag alone, on the commit
"Release VERSION" of HEAD's history, with the notes CHANGELOG.md holds for
VERSION at that commit: for a clone that has the release commit without its
tag (a change that reached main as a branch alone). It stops, changing
nothing, when the tag exists or HEAD's history has no such commit.
"""
import datetime
import email.utils
import re
import subprocess
import sys
import textwrap
from pathlib import Path

from debian.changelog import Changelog

from idfield_release import changelog

ROOT = Path(__file__).resolve().parents[2]

CHANGELOG = ROOT / "CHANGELOG.md"
DEBIAN_CHANGELOG = ROOT / "debian" / "changelog"
UNRELEASED = "## [Unreleased]\n"


def stop(message):
    sys.exit(f"tools/release: {message}; nothing was changed")


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True, check=True).stdout


def unreleased_notes(text):
    """The text under "## [Unreleased]", up to the next release's heading."""
    if UNRELEASED not in text:
        stop(f"{CHANGELOG.name} has no line {UNRELEASED.strip()}")
    start = text.index(UNRELEASED) + len(UNRELEASED)
    section = re.split(r"^## \[", text[start:], maxsplit=1, flags=re.M)[0]
    try:
        changelog.check(text, start, start + len(section))
    except changelog.Unfit as unfit:
        stop(str(unfit))
    return section.strip()


def debian_changes(notes):
    """debian/changelog's lines for the notes: each a bullet, marked with its
    section (Added, Changed, Fixed), wrapped as dch wraps."""
    section = None
    items = []
    for line in notes.splitlines():
        if line.startswith("### "):
            section = line[4:].strip()
        elif line.startswith("- "):
            items.append([section, line[2:].strip()])
        elif line.strip() and items:
            items[-1][1] += " " + line.strip()
    lines = [""]
    for section, text in items:
        text = f"{section}: {text}" if section else text
        lines += textwrap.wrap(text, width=78, initial_indent="  * ", subsequent_indent="    ",
                               break_on_hyphens=False)
    return lines + [""]


def notes_at(commit, version):
    """The notes CHANGELOG.md holds for VERSION at COMMIT."""
    try:
        return changelog.notes(git("show", f"{commit}:{CHANGELOG.name}"), version)
    except changelog.Unfit as unfit:
        stop(str(unfit))


def tag(version, commit, notes):
    git("tag", "--annotate", f"v{version}", "--message", f"idfield {version}\n\n{notes}", commit)


def tag_release_commit(version):
    """--tag: the tag alone, on the commit "Release VERSION" of HEAD's history."""
    if git("tag", "--list", f"v{version}"):
        stop(f"the tag v{version} exists already")
    subject = f"Release {version}"
    commits = [line.split(" ", 1)[0] for line in git("log", "--format=%H %s", "HEAD").splitlines()
               if line.split(" ", 1)[1:] == [subject]]
    if not commits:
        stop(f"HEAD's history has no commit \"{subject}\" to tag")
    notes = notes_at(commits[0], version)
    if not notes:
        stop(f"{CHANGELOG.name} at the commit \"{subject}\" has no notes for {version}")
    tag(version, commits[0], notes)
    print(f"tools/release: tagged {commits[0][:12]} (\"{subject}\") v{version}")


def main():
    arguments = sys.argv[1:]
    tag_only = arguments[:1] == ["--tag"]
    if tag_only:
        arguments = arguments[1:]
    if len(arguments) != 1:
        sys.exit("usage: tools/release [--tag] VERSION (MAJOR.MINOR.PATCH, such as 1.0.1)")
    version = arguments[0]
    if not re.fullmatch(r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)", version):
        stop(f"'{version}' is not a version MAJOR.MINOR.PATCH, such as 1.0.1 (no leading v)")
    if tag_only:
        return tag_release_commit(version)
    current = subprocess.run(["bash", str(ROOT / "tools" / "version")], capture_output=True, text=True,
                             check=True).stdout.strip()
    if tuple(map(int, version.split("."))) <= tuple(map(int, current.split("."))):
        stop(f"{version} is not above the current version, {current}")
    dirty = git("status", "--porcelain")
    if dirty:
        stop(f"the tree is not clean: commit or stash these first:\n{dirty.rstrip()}")
    if git("tag", "--list", f"v{version}"):
        stop(f"the tag v{version} exists already")
    text = CHANGELOG.read_text()
    notes = unreleased_notes(text)
    if not re.search(r"^- ", notes, re.M):
        stop(f"{CHANGELOG.name} has no notes under {UNRELEASED.strip()}: write what changed for users there")
    debian = Changelog(DEBIAN_CHANGELOG.read_text())
    maintainer = debian.author
    if not maintainer:
        stop(f"{DEBIAN_CHANGELOG} has no maintainer line")

    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    before, after = text.split(UNRELEASED, 1)
    rest = re.split(r"(?=^## \[)", after, maxsplit=1, flags=re.M)
    released = f"{UNRELEASED}\n## [{version}] - {now:%Y-%m-%d}\n\n{notes}\n\n"
    CHANGELOG.write_text(before + released + (rest[1] if len(rest) > 1 else ""))
    debian.new_block(package=debian.package, version=version, distributions="unstable", urgency="medium",
                     author=maintainer, date=email.utils.format_datetime(now), changes=debian_changes(notes))
    DEBIAN_CHANGELOG.write_text(str(debian))
    files = [str(CHANGELOG), str(DEBIAN_CHANGELOG), str(ROOT / "CMakeLists.txt")]
    try:
        subprocess.run(["bash", str(ROOT / "tools" / "version"), "--set", version], check=True)
        git("commit", "--quiet", "-m", f"Release {version}", "--", *files)
    except subprocess.CalledProcessError as error:
        git("checkout", "--", *files)
        stop(f"{' '.join(error.cmd)} failed: {error.stderr or ''}".strip())
    tag(version, "HEAD", notes_at("HEAD", version))
    print(f"tools/release: idfield {version} committed and tagged v{version}:")
    print(notes)
    print("\nNext, as docs/release.md says: build and check it (bash tools/dist, the checks), have it rebuilt "
          "(tools/rebuild, by a rebuilder IDFIELD_REBUILDER_KEYS names), try it, upload it and push the commit and "
          "its tag, then publish it (docs/publish.md).")


if __name__ == "__main__":
    main()
