"""The downloads page, the version pages and the release feed that
tools/repo writes into the repository, published with two releases (the
second's note hostile: markup, entities, quotes and "]]>"), served on
127.0.0.1 and opened in Debian's Chromium through playwright-core
(browser/visit.mjs), with axe-core's WCAG 2 A and AA rules injected, at
desktop and phone widths, with scripts on and off, and as browsers on
Windows, Linux and macOS say they are; a request to any other host is
refused and fails the test. Screenshots of each page at both widths are
kept in build/release-pages/. The feed is read with feedparser.

Each page must be self-contained (no request elsewhere, no 404, no console
error, every link relative and to a file of REPO), show each note as text,
character for character, and run none of it; scroll no wider than 360 px;
give each file's true size and SHA-256 and a link that returns it; link
a signed version's layout and links, and show the README's provenance
block; show the keyring's fingerprints; put the visitor's system first when the
browser names one idfield is built for, and every system in a fixed order
otherwise. Publishing again writes the same bytes; a newer version takes
the front page and leaves the older pages and feed entries as they were;
a manifest that cannot be read, or a file not as its manifest says, stops
tools/repo, naming the file, with REPO as it was.
"""
import hashlib
import html
import json
import re
import shutil
import subprocess
import time
import urllib.request

import feedparser
import pytest

import artifacts
import releases
import version_numbers
from artifacts import ROOT, run
from clones import scratch_clone
from served import Repository
from trees import snapshot

BROWSER = ROOT / "tests" / "release" / "browser"
SCREENSHOTS = ROOT / "build" / "release-pages"
HOSTILE = ("A note that must stay text: <script>document.title = 'run'</script>, "
           "<img src=x onerror=\"document.title='run'\">, &amp; and & alone, \"double\" and 'single' quotes, "
           "`code`, and ]]> to close a CDATA section.")
# What browsers on each system say of themselves, and which system the
# page must then show first (None: the fixed order, Linux then Windows).
AGENTS = {
    "windows": ({"userAgent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                              "Chrome/131.0.0.0 Safari/537.36", "platform": "Win32", "uaPlatform": "Windows"},
                "windows"),
    "linux": ({"userAgent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/131.0.0.0 Safari/537.36", "platform": "Linux x86_64", "uaPlatform": "Linux"},
              "linux"),
    "macos": ({"userAgent": "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                            "Chrome/131.0.0.0 Safari/537.36", "platform": "MacIntel", "uaPlatform": "macOS"},
              None),
}
FIXED_ORDER = ["linux", "windows"]


def hostile_release(release, native_tarball, version, into, tmp_path):
    """The native tarball at VERSION as a signed release whose CHANGELOG.md
    section is HOSTILE: made by the pipeline's own stages in a clone of
    this checkout whose CHANGELOG.md has that section."""
    clone = scratch_clone(tmp_path / "clone")
    changelog = clone / "CHANGELOG.md"
    head, rest = changelog.read_text().split("\n## [", 1)
    changelog.write_text(f"{head}\n## [{version}] - 2027-01-01\n\n### Fixed\n\n- {HOSTILE}\n\n## [{rest}")
    into.mkdir()
    releases.tarball_at(native_tarball, version, into)
    manifest = clone / "tools" / "manifest"
    run(str(manifest), str(into), "start", version, "none", "modified", str(release.epoch + 60),
        release.openpgp_key, "no", check=True)
    run(str(manifest), str(into), "add", "tarball", f"idfield-{version}-{native_tarball.row['target']}.tar.gz",
        native_tarball.row["target"], check=True)
    for stage in (("describe",), ("checksums",), ("sign", "sums")):
        done = run(str(clone / "pipeline" / stage[0] / "run"), str(into), *stage[1:], text=True)
        assert done.returncode == 0, f"pipeline/{stage[0]}/run: {done.stderr}"
    return into


@pytest.fixture(scope="module")
def site(release, openpgp_key, tmp_path_factory):
    """The repository with the release and then the hostile next, served;
    the folder as it was with the first alone; and the next's version."""
    (native,) = [a for a in release.of_kind("tarball") if artifacts.runs_here(a)]
    base = tmp_path_factory.mktemp("pages")
    version = version_numbers.next_version(release.version)
    second = hostile_release(release, native, version, base / "second", base)
    repository = Repository(base / "repo")
    first = repository.add(release.dist)
    assert first.returncode == 0, f"tools/repo with {release.version}: {first.stderr}"
    before = base / "first-alone"
    shutil.copytree(repository.folder, before, symlinks=True)
    added = repository.add(second)
    assert added.returncode == 0, f"tools/repo with {version}: {added.stderr}"
    yield repository, before, version
    repository.stop()


def pages(repository):
    return sorted(str(p.relative_to(repository.folder)) for p in repository.folder.rglob("index.html"))


@pytest.fixture(scope="module")
def visits(site, tmp_path_factory):
    """Every page at each width with scripts on and off, and the front page
    as each of AGENTS: what the browser saw of each."""
    repository, _, _ = site
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    plan = []
    for page in pages(repository):
        for width in (1280, 360):
            shot = SCREENSHOTS / f"{page.replace('/', '-').removesuffix('.html')}-{width}.png"
            plan += [{"url": f"{repository.url}/{page}", "width": width, "javascript": True, "agent": None,
                      "screenshot": str(shot), "name": f"{page} at {width} px"},
                     {"url": f"{repository.url}/{page}", "width": width, "javascript": False, "agent": None,
                      "screenshot": None, "name": f"{page} at {width} px, scripts off"}]
    for system, (agent, _) in AGENTS.items():
        plan.append({"url": f"{repository.url}/index.html", "width": 1280, "javascript": True, "agent": agent,
                     "screenshot": None, "name": f"index.html as a browser on {system}", "system": system})
    plan_file = tmp_path_factory.mktemp("browser") / "plan.json"
    plan_file.write_text(json.dumps(plan))
    seen = subprocess.run(["node", str(BROWSER / "visit.mjs"), str(plan_file)], capture_output=True, text=True,
                          timeout=300)
    assert seen.returncode == 0, f"browser/visit.mjs: {seen.stderr}"
    return json.loads(seen.stdout)


def test_every_page_is_self_contained(visits, site):
    """No request but to REPO's own origin, none that fails, nothing on the
    console; every link relative, to a file REPO holds."""
    repository, _, _ = site
    for visit in visits:
        assert not visit["refused"], f"{visit['name']} asked other hosts for {visit['refused']}"
        assert not visit["failed"] and not visit["console"] and not visit["errors"], \
            f"{visit['name']}: failed {visit['failed']}, console {visit['console']}, errors {visit['errors']}"
        for link in visit["links"]:
            assert not re.match(r"^([a-z]+:|/)", link["href"]), f"{visit['name']} links to {link['href']}"
            path = link["url"].removeprefix(repository.url + "/")
            assert (repository.folder / path).is_file(), f"{visit['name']} links to {path}, not a file of REPO"


def test_notes_are_text(visits, site):
    """Each page shows each note as its manifest holds it, character for
    character, visible with scripts on and off, and runs nothing of it."""
    repository, _, version = site
    hostile_seen = False
    for visit in visits:
        for notes in visit["notes"]:
            assert notes["visible"], f"{visit['name']}: a note is not visible"
            if "<script>" in notes["text"]:
                hostile_seen = True
                assert HOSTILE in notes["text"], f"{visit['name']} shows the note as {notes['text']!r}"
    assert hostile_seen, "no page shows the hostile note"
    manifest = json.loads((repository.folder / f"releases/{version}/idfield-{version}-manifest.json").read_text())
    front = next(v for v in visits if v["url"].endswith("/index.html") and "releases/" not in v["url"])
    assert front["notes"][0]["text"].strip() == manifest["notes"].strip()


def test_readable_at_both_widths(visits):
    """No horizontal scrolling at 360 px; no WCAG 2 A or AA violation by
    axe-core at either width."""
    for visit in visits:
        assert visit["scrollWidth"] <= visit["clientWidth"], \
            f"{visit['name']} scrolls sideways: {visit['scrollWidth']} px in {visit['clientWidth']}"
        assert not visit["violations"], f"{visit['name']}: axe-core finds {json.dumps(visit['violations'], indent=1)}"


def test_visitors_system_first(visits, site):
    """The browser's system first where idfield is built for it; the fixed
    order with scripts off and on a system it is not built for."""
    repository, _, _ = site
    front = [visit for visit in visits if visit["url"] == f"{repository.url}/index.html"]
    for visit in front:
        if visit.get("system"):
            first = AGENTS[visit["system"]][1]
            expected = FIXED_ORDER if first is None else [first] + [s for s in FIXED_ORDER if s != first]
        elif not visit["javascript"]:
            expected = FIXED_ORDER
        else:
            continue
        assert visit["systems"] == expected, f"{visit['name']} shows {visit['systems']}, not {expected}"
    assert len([visit for visit in front if visit.get("system")]) == len(AGENTS)


def page_text(repository, page):
    return (repository.folder / page).read_text()


def test_files_digests_links_and_keys_are_true(site, openpgp_key):
    """Each file a page lists: the size and SHA-256 it gives are the file's,
    and its link, whose path ends in its name, returns those bytes. The
    front page lists every file of the newest release's SHA256SUMS, and
    the fingerprints the keyring holds."""
    repository, _, version = site
    for page in pages(repository):
        listed = re.findall(r'<li><a href="([^"]+)">([^<]+)</a>, ([0-9]+) bytes\s*<code class="digest">SHA-256 '
                            r'([0-9a-f]{64})</code></li>', page_text(repository, page))
        assert listed, f"{page} lists no files"
        for href, name, size, digest in listed:
            assert href.endswith("/" + name), f"{page}: the link to {name} is {href}"
            url = f"{repository.url}/{(repository.folder / page).parent.relative_to(repository.folder)}/{href}"
            with urllib.request.urlopen(url.replace("/./", "/")) as response:
                data = response.read()
            assert len(data) == int(size) and hashlib.sha256(data).hexdigest() == digest, \
                f"{page}: {name} is {len(data)} bytes, not {size}, or its SHA-256 is not {digest}"
    front = page_text(repository, "index.html")
    sums = (repository.folder / f"releases/{version}/SHA256SUMS").read_text()
    for line in sums.splitlines():
        assert f">{line.split('  ', 1)[1]}</a>" in front, f"the front page does not list {line}"
    for name in ("SHA256SUMS", "SHA256SUMS.asc", "idfield-signing-key.asc"):
        assert f">{name}</a>" in front, f"the front page does not list {name}"
    keyring = repository.folder / "idfield-archive-keyring.pgp"
    shown = run("gpg", "--batch", "--with-colons", "--show-keys", str(keyring), text=True, check=True).stdout
    for fingerprint in re.findall(r"^fpr:+([0-9A-F]{40}):", shown, re.M):
        assert " ".join(re.findall("....", fingerprint)) in front, f"the front page does not show {fingerprint}"


def test_provenance_linked_and_its_check_shown(site, release):
    """The signed release's page links its layout and each link published
    beside it, and each link returns that file; the front page shows the
    README's provenance block."""
    repository, _, _ = site
    folder = repository.folder / "releases" / release.version
    page = page_text(repository, f"releases/{release.version}/index.html")
    linked = dict((name, href) for href, name in re.findall(r'<li><a href="([^"]+)">([^<]+)</a></li>', page))
    wanted = [f"idfield-{release.version}.layout"] + sorted(path.name for path in folder.glob("*.link"))
    assert len(wanted) > 1 and all(name in linked for name in wanted), \
        f"the page of {release.version} links {sorted(linked)}, not {wanted}"
    for name in wanted:
        with urllib.request.urlopen(f"{repository.url}/releases/{release.version}/{linked[name]}") as response:
            assert response.read() == (folder / name).read_bytes(), f"the page's link to {name} returns other bytes"
    front = html.unescape(page_text(repository, "index.html"))
    shown = artifacts.readme_lines("provenance")
    assert all(line in front for line in shown), f"the front page does not show the provenance block {shown}"


def test_feed_parses_newest_first_and_keeps_its_entries(site, release):
    """releases.atom parses cleanly; an entry per version, newest first,
    each at its release's time, linking to its page, its content the
    notes; the first version's entry as it was before the second came."""
    repository, before, version = site
    parsed = feedparser.parse((repository.folder / "releases.atom").read_bytes())
    assert not parsed.bozo, f"releases.atom does not parse cleanly: {parsed.bozo_exception}"
    assert [entry.title for entry in parsed.entries] == [f"idfield {version}", f"idfield {release.version}"]
    assert HOSTILE in parsed.entries[0].content[0].value
    assert parsed.entries[0].link.endswith(f"releases/{version}/index.html")
    earlier = feedparser.parse((before / "releases.atom").read_bytes())
    kept = {key: earlier.entries[0][key] for key in ("id", "updated", "link", "title")}
    assert {key: parsed.entries[1][key] for key in kept} == kept, "the first version's entry changed"
    assert earlier.entries[0].updated_parsed[:6] == time.gmtime(release.epoch)[:6]
    assert page_text(repository, f"releases/{release.version}/index.html") == \
        (before / f"releases/{release.version}/index.html").read_text(), "the first version's page changed"
    assert f"idfield {version}, released" in page_text(repository, "index.html")


def test_publishing_again_writes_the_same_bytes(site, release, tmp_path):
    """The same releases published into another folder, for the same
    address, give the same pages, feed and icon."""
    repository, _, version = site
    again = tmp_path / "again"
    shutil.copytree(repository.folder, again, symlinks=True)
    for written in [*again.rglob("index.html"), again / "releases.atom", again / "favicon.svg"]:
        written.unlink()
    made = repository.add(None, into=again)
    assert made.returncode == 0, made.stderr
    for page in [*pages(repository), "releases.atom", "favicon.svg"]:
        assert (again / page).read_bytes() == (repository.folder / page).read_bytes(), f"{page} differs"


@pytest.mark.parametrize("fault", ["unreadable-manifest", "file-not-as-its-manifest-says"])
def test_bad_input_stops_tools_repo(fault, site, tmp_path):
    repository, _, version = site
    served = tmp_path / "repo"
    shutil.copytree(repository.folder, served, symlinks=True)
    if fault == "unreadable-manifest":
        named = served / f"releases/{version}/idfield-{version}-manifest.json"
        named.write_text("{ not json")
    else:
        (named,) = (served / "linux" / version).glob("*.tar.gz")
        named.write_bytes(named.read_bytes() + b"\0")
    before = snapshot(served)
    refused = repository.add(None, into=served)
    assert refused.returncode != 0 and named.name in refused.stderr, \
        f"tools/repo over a {fault}: status {refused.returncode}: {refused.stderr}"
    assert snapshot(served) == before, f"tools/repo changed REPO while refusing a {fault}"
