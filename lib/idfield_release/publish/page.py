"""The package repository's front door, written on every publish from
what REPO holds alone (each version's own manifest under releases/VERSION/,
the files it names where publishing put them, the keyring, and the README
at its root) and the key that signed each release, never from the
checkout's build (its templates and icon are beside them, in
publish/page/):

  index.html                 the newest version, its date and notes; how to
                             install, the visitor's system first (a small
                             script; without it, every system in a fixed
                             order); its files with size, SHA-256, a link
                             and the lines that install each; the keys'
                             fingerprints and how to verify; the layout
                             and links, and how to check them; every
                             version, newest first, and the feed
  releases/VERSION/index.html  one page per version: its date, notes, files,
                             and its provenance (the layout and links)
  releases.atom              an Atom 1.0 feed, an entry per version, newest
                             first: its id a name-based UUID of the version,
                             its time the release's SOURCE_DATE_EPOCH, its
                             content the notes as the pages show them
  favicon.svg                the icon the pages declare

Notes are Markdown, rendered as lib/idfield_release/notes.py says (raw
HTML in them is text). Every command is the README's labelled block with
what the page knows filled in: REPO_URL is BASE_URL, VERSION the newest
version, FINGERPRINT the primary key that signed the newest
SHA256SUMS.asc (as publishing checked it, or, for a release REPO's own
signed list vouches for, as its manifest names it), and beside each
package or archive the block that installs it names it. Every link the
page makes is relative, every request goes to REPO's own files, and
nothing depends on the clock or REPO's path: the same releases give the
same bytes. The holder the pages and feed name is the newest release
manifest's copyright_holder. Each file a page names is checked against
its manifest's size and SHA-256 first; a manifest that cannot be read, a
file that is missing or not as its manifest says, or a newest release
with no signer is refused, naming the file.
"""
import datetime
import hashlib
import re
import shutil
import subprocess
import uuid
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import jinja2
from debian.debian_support import Version
from markupsafe import Markup

from idfield_release import keys, notes, readme, repository, verify
from idfield_release.verify import Refused

HERE = Path(__file__).resolve().parents[3] / "publish" / "page"
# The README's install blocks, by system, in the order the page shows them.
SYSTEMS = [
    ("linux", "Linux", [("install-sh", "Any Linux, without root: the static binary in ~/.local/bin"),
                        ("apt-setup", "Debian and Ubuntu (apt)"), ("dnf-setup", "Fedora, RHEL, Rocky, Alma (dnf)"),
                        ("zypper-setup", "openSUSE (zypper)")]),
    ("windows", "Windows", [("winget", "winget"), ("scoop", "Scoop"), ("msiexec", "The MSI, silently, elevated")]),
]
# The README's block that installs each kind of release file, shown beside
# each such file with the file's name in place of the pattern it fits.
INSTALLS = {"tarball": "tarball-install", "deb": "deb-install", "rpm": "rpm-install", "msi": "msiexec"}
# What a file's name has in a pattern's place beside VERSION.
NAME_PARTS = ("ARCH", "TARGET")
ATOM = "http://www.w3.org/2005/Atom"


def date_of(epoch):
    return datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def release_of(repo, manifest_path):
    """A version's manifest, each of its files where REPO holds it
    (checked), and the SHA256SUMS, signature and key beside them."""
    try:
        manifest = verify.read_manifest(manifest_path)
        version, files, holder = manifest["version"], manifest["files"], manifest["copyright_holder"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refused(f"{manifest_path} cannot be read as a release manifest: {error}")
    if manifest_path.parent.name != version:
        raise Refused(f"{manifest_path} is the manifest of {version}, in the folder of {manifest_path.parent.name}")
    entries = [dict(entry) for entry in files] + [
        {"name": manifest_path.name, "kind": "manifest"},
        *({"name": name, "kind": kind} for name, kind in ((repository.SUMS, "sums"),
                                                           (repository.SUMS_SIGNATURE, "sums_signature"),
                                                           (repository.SIGNING_KEY, "signing_key"))
          if (manifest_path.parent / name).is_file())]
    for entry in entries:
        relative = repository.path_of(entry["kind"], entry["name"], version)
        path = repo / relative
        if not path.is_file():
            raise Refused(f"{manifest_path} names {entry['name']}, which {repo} does not hold at {relative}")
        if "sha256" in entry and (path.stat().st_size != entry["size"] or sha256(path) != entry["sha256"]):
            raise Refused(f"{relative} is not as {manifest_path} says: {entry['size']} bytes, SHA-256 {entry['sha256']}")
        entry.update(path=relative, size=path.stat().st_size, sha256=sha256(path))
    # The provenance: the layout, and the links published beside it.
    layouts = [entry for entry in entries if entry["kind"] == "layout"]
    links = [{"name": path.name, "path": repository.path_of("link", path.name, version)}
             for path in sorted(manifest_path.parent.glob("*.link"))]
    provenance = layouts + links if layouts else []
    return {"version": version, "date": date_of(manifest["source_date_epoch"]), "epoch": manifest["source_date_epoch"],
            "notes": manifest["notes"], "files": entries, "provenance": provenance, "holder": holder,
            "signed": manifest["signed"]["openpgp"], "page": repository.path_of("manifest", "index.html", version),
            "id": uuid.uuid5(uuid.NAMESPACE_URL, f"idfield {version}")}


def signer_of(release, signers):
    """The fingerprint of the primary key that signed RELEASE's
    SHA256SUMS.asc, as SIGNERS (version to the key publishing's check of
    it found, or None for a release REPO's own signed list vouches for)
    gives it, or else as its manifest names it."""
    signer = signers.get(release["version"]) or release["signed"]
    if not signer:
        raise Refused(f"{repository.path_of('sums_signature', repository.SUMS_SIGNATURE, release['version'])} is "
                      "signed by no key: the newest release must be signed")
    return signer


def install_lines(lines, version, name):
    """The lines of a README block that installs a release file, for the
    file NAME: each word whose file name is a pattern NAME fits, such as
    idfield_VERSION_ARCH.deb, names NAME instead; None when none fits."""
    fitted, made = False, []
    for line in lines:
        words = []
        for word in line.split(" "):
            pattern = word.rsplit("/", 1)[-1]
            expression = re.escape(pattern).replace("VERSION", re.escape(version))
            for part in NAME_PARTS:
                expression = expression.replace(part, "[A-Za-z0-9_.+-]+")
            if "VERSION" in pattern and re.fullmatch(expression, name):
                word, fitted = word.removesuffix(pattern) + name, True
            words.append(word)
        made.append(" ".join(words))
    return made if fitted else None


def keys_of(keyring):
    """The keyring's primary keys as the page shows them: fingerprint in
    groups of four, first user id, and whether revoked, or its expiry date."""
    return [{**key, "fingerprint": " ".join(re.findall("....", key["fingerprint"])),
             "expires": date_of(key["expires"]) if key["expires"] else None} for key in keys.shown(keyring)]


def feed(releases, holder):
    ElementTree.register_namespace("", ATOM)
    root = ElementTree.Element(f"{{{ATOM}}}feed")

    def add(parent, tag, text=None, **attributes):
        element = ElementTree.SubElement(parent, f"{{{ATOM}}}{tag}", attributes)
        element.text = text
        return element
    add(root, "id", f"urn:uuid:{uuid.uuid5(uuid.NAMESPACE_URL, 'idfield releases')}")
    add(root, "title", "idfield releases")
    add(root, "updated", releases[0]["date"].isoformat())
    add(root, "link", rel="alternate", type="text/html", href="index.html")
    add(add(root, "author"), "name", holder)
    for release in releases:
        entry = add(root, "entry")
        add(entry, "id", f"urn:uuid:{release['id']}")
        add(entry, "title", f"idfield {release['version']}")
        add(entry, "updated", release["date"].isoformat())
        add(entry, "link", rel="alternate", type="text/html", href=release["page"])
        add(entry, "content", notes.to_html(release["notes"]), type="html")
    ElementTree.indent(root)
    return ElementTree.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


def write(base_url, repo, signers):
    """The pages, the feed and the icon in REPO, served at BASE_URL;
    SIGNERS, as signer_of() reads it."""
    pattern = repository.path_of("manifest", repository.release_manifest_name("*"), "*")
    releases = sorted((release_of(repo, path) for path in repo.glob(pattern)),
                      key=lambda release: Version(release["version"]), reverse=True)
    if not releases:
        raise Refused(f"{repo} holds no release manifest ({pattern})")
    try:
        text, keyring, newest = repo / "README.md", repo / "idfield-archive-keyring.pgp", releases[0]
        commands = {label: [line.replace("REPO_URL", base_url).replace("VERSION", newest["version"])
                            for line in readme.lines(label, text)]
                    for _, _, blocks in SYSTEMS for label, _ in blocks}
        signer = signer_of(newest, signers)
        verify_lines = [line.replace("REPO_URL", base_url).replace("FINGERPRINT", signer)
                        for line in readme.lines("verify", text)]
        installs = {kind: readme.lines(label, text) for kind, label in INSTALLS.items()}
        for release in releases:
            for entry in release["files"]:
                entry["commands"] = (install_lines(installs[entry["kind"]], release["version"], entry["name"])
                                     if entry["kind"] in installs else None)
        provenance = [line.replace("VERSION", newest["version"]).replace("FINGERPRINT", signer)
                      for line in readme.lines("provenance", text)]
        shown_keys = keys_of(keyring)
    except (KeyError, OSError, subprocess.CalledProcessError) as error:
        raise Refused(str(error)) from None
    holder = newest["holder"]
    pages = jinja2.Environment(loader=jinja2.FileSystemLoader(HERE), autoescape=True, keep_trailing_newline=True,
                               trim_blocks=True, lstrip_blocks=True, undefined=jinja2.StrictUndefined)
    pages.filters["notes"] = lambda text, root: Markup(notes.to_html(text, root))
    common = {"releases": releases, "holder": holder}
    (repo / "index.html").write_text(pages.get_template("front.html").render(
        **common, release=newest, root="", systems=SYSTEMS, commands=commands, verify=verify_lines, keys=shown_keys,
        signer=" ".join(re.findall("....", signer)), provenance=provenance))
    for release in releases:
        (repo / release["page"]).write_text(
            pages.get_template("version.html").render(**common, release=release, root="../../", provenance=None))
    (repo / "releases.atom").write_text(feed(releases, holder))
    shutil.copyfile(HERE / "favicon.svg", repo / "favicon.svg")
