"""tools/release, and the version check at the start of tools/dist, in
scratch clones of this checkout: the last commit with the tracked files'
changes on top, a committer, and one note under Unreleased, committed.

Each refusal must exit non-zero, say why, and change nothing (the same
HEAD, tree and tags). A release must leave project(), debian/changelog and
CHANGELOG.md at the new version, the note in both changelogs and the tag's
message, the tag at HEAD and a clean tree; --tag must make the same tag on
the release commit alone. tools/dist must stop before
building anything, naming the file that disagrees, when project() alone is
bumped, or project() and debian/changelog but not CHANGELOG.md.
"""
import datetime
import re
import subprocess
from functools import partial

import pytest

import support
from support import ROOT
from support import version_numbers
from support.clones import scratch_clone

NOTE = "A note written by the release test,\n  over two lines."


# What each command here prints is text; a test judges its status.
run = partial(support.run, text=True)


def git(clone, *args):
    return run("git", "-C", str(clone), *args).stdout


@pytest.fixture(scope="session")
def current_version():
    return run("bash", str(ROOT / "tools" / "version")).stdout.strip()


@pytest.fixture(scope="session")
def next_version(current_version):
    return version_numbers.next_version(current_version)


@pytest.fixture
def clone(tmp_path):
    """A scratch clone, the checkout's changes on top, with a committer and
    one note under Unreleased, committed."""
    directory = scratch_clone(tmp_path / "clone")
    for command in (["-C", str(directory), "config", "user.name", "Release Test"],
                    ["-C", str(directory), "config", "user.email", "release-test@example.invalid"]):
        subprocess.run(["git", *command], check=True, capture_output=True)
    changelog = directory / "CHANGELOG.md"
    head, rest = changelog.read_text().split("## [Unreleased]\n", 1)
    rest = re.split(r"(?=^## \[)", rest, maxsplit=1, flags=re.M)[1]
    changelog.write_text(f"{head}## [Unreleased]\n\n### Fixed\n\n- {NOTE}\n\n{rest}")
    git(directory, "commit", "--quiet", "-am", "A note under Unreleased")
    return directory


def state(clone):
    return git(clone, "rev-parse", "HEAD"), git(clone, "status", "--porcelain"), git(clone, "tag", "--list")


def release(clone, *args):
    return run("tools/release", *args, cwd=clone)


def dirty(clone):
    with open(clone / "README.md", "a") as readme:
        readme.write("change\n")


def empty_unreleased(clone):
    changelog = clone / "CHANGELOG.md"
    changelog.write_text(re.sub(r"\n- A note written by the release test,\n  over two lines.\n", "",
                                changelog.read_text()))
    git(clone, "commit", "--quiet", "-am", "Unreleased emptied")


def form_feed_in_notes(clone):
    changelog = clone / "CHANGELOG.md"
    changelog.write_text(changelog.read_text().replace("over two lines.", "over two\flines."))
    git(clone, "commit", "--quiet", "-am", "A form feed in the notes")


# Why, what tools/release is given ({current}, {next} stand for the
# versions), what it must say, and what is done to the clone first.
REFUSALS = [
    ("no version", [], "usage", None),
    ("1.0", ["1.0"], "not a version", None),
    ("a leading v", ["v{next}"], "not a version", None),
    ("the current version", ["{current}"], "not above", None),
    ("an older version", ["0.0.1"], "not above", None),
    ("a dirty tree", ["{next}"], "not clean", dirty),
    ("an empty Unreleased", ["{next}"], "no notes under", empty_unreleased),
    ("a control character in the notes", ["{next}"], "holds the control character U+000C", form_feed_in_notes),
]


@pytest.mark.parametrize("why, args, message, prepare", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_release_refuses(clone, why, args, message, prepare, current_version, next_version):
    if prepare:
        prepare(clone)
    before = state(clone)
    result = release(clone, *(a.format(current=current_version, next=next_version) for a in args))
    said = result.stdout + result.stderr
    assert result.returncode != 0 and message in said, \
        f"tools/release with {why}: status {result.returncode}, said {said!r}, not {message!r}"
    assert state(clone) == before, f"tools/release with {why} changed the clone: {state(clone)}"


@pytest.fixture
def released(clone, next_version):
    """A clone after tools/release NEXT."""
    result = release(clone, next_version)
    assert result.returncode == 0, f"tools/release {next_version} failed: {result.stdout}{result.stderr}"
    return clone


def test_release_sets_project_version(released, next_version):
    assert run("bash", "tools/version", cwd=released).stdout.strip() == next_version


def test_release_writes_debian_changelog(released, next_version):
    top = run("dpkg-parsechangelog", "--show-field", "Version", cwd=released).stdout.strip()
    changes = run("dpkg-parsechangelog", "--show-field", "Changes", cwd=released).stdout
    assert top == next_version, f"debian/changelog's top entry is {top}"
    assert "Fixed: A note written by the release test, over two lines." in changes, changes


def test_release_moves_the_notes_in_changelog_md(released, next_version):
    # Dated the day tools/release ran, in UTC: today, or yesterday when the
    # run crossed midnight.
    today = datetime.datetime.now(datetime.timezone.utc).date()
    headings = [f"## [{next_version}] - {day:%Y-%m-%d}" for day in (today, today - datetime.timedelta(days=1))]
    lines = (released / "CHANGELOG.md").read_text().splitlines()
    assert any(heading in lines for heading in headings), f"CHANGELOG.md has no heading {' or '.join(headings)}"
    again = release(released, "9.9.9")
    assert "no notes under" in again.stdout + again.stderr, "Unreleased is not empty after the release"


def test_release_tags_head_with_the_notes(released, next_version):
    tag = f"v{next_version}"
    assert git(released, "rev-parse", f"{tag}^{{commit}}") == git(released, "rev-parse", "HEAD")
    assert git(released, "cat-file", "-t", tag).strip() == "tag", f"{tag} is not an annotated tag"
    assert "over two lines" in git(released, "tag", "--list", "--format=%(contents)", tag)


def test_release_commits_with_a_clean_tree(released, next_version):
    assert git(released, "log", "-1", "--format=%s").strip() == f"Release {next_version}"
    assert git(released, "status", "--porcelain") == ""


def test_tag_alone_tags_the_release_commit(released, next_version):
    """--tag remakes the tag tools/release made, on the release commit
    though a commit follows it, as for a main that arrived without tags."""
    tag = f"v{next_version}"
    message = git(released, "tag", "--list", "--format=%(contents)", tag)
    release_commit = git(released, "rev-parse", "HEAD")
    git(released, "tag", "--delete", tag)
    dirty(released)
    git(released, "commit", "--quiet", "-am", "A change after the release")
    result = release(released, "--tag", next_version)
    assert result.returncode == 0, f"tools/release --tag {next_version}: {result.stdout}{result.stderr}"
    assert git(released, "rev-parse", f"{tag}^{{commit}}") == release_commit
    assert git(released, "cat-file", "-t", tag).strip() == "tag", f"{tag} is not an annotated tag"
    assert git(released, "tag", "--list", "--format=%(contents)", tag) == message


@pytest.mark.parametrize("why, make_release, message", [("the tag exists", True, "exists already"),
                                                        ("no release commit", False, "no commit")],
                         ids=["tag-exists", "no-release-commit"])
def test_tag_alone_refuses(clone, next_version, why, make_release, message):
    if make_release:
        assert release(clone, next_version).returncode == 0
    before = state(clone)
    result = release(clone, "--tag", next_version)
    said = result.stdout + result.stderr
    assert result.returncode != 0 and message in said, \
        f"tools/release --tag with {why}: status {result.returncode}, said {said!r}, not {message!r}"
    assert state(clone) == before, f"tools/release --tag with {why} changed the clone"


def bump_debian_changelog(clone, version):
    path = clone / "debian" / "changelog"
    path.write_text(f"idfield ({version}) unstable; urgency=medium\n\n  * Test.\n\n"
                    f" -- Test <test@example.invalid>  Mon, 14 Dec 2026 00:00:00 +0000\n\n" + path.read_text())


@pytest.mark.parametrize("bumped, named", [("project()", "debian/changelog"),
                                           ("project() and debian/changelog", "CHANGELOG.md")],
                         ids=["debian-changelog-behind", "changelog-md-behind"])
def test_dist_stops_on_a_version_not_released(clone, next_version, bumped, named):
    run("bash", "tools/version", "--set", next_version, cwd=clone)
    if "debian/changelog" in bumped:
        bump_debian_changelog(clone, next_version)
    result = subprocess.run(["bash", "tools/dist", "--no-tests"], cwd=clone, capture_output=True, text=True,
                            timeout=60)
    said = result.stdout + result.stderr
    assert result.returncode == 1 and named in said, \
        f"tools/dist with {bumped} at {next_version}: status {result.returncode}, said {said!r}, not naming {named}"
    assert not (clone / "build").exists(), "tools/dist built something before it stopped"
