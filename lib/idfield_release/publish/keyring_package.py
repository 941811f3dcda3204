"""The keyring package, idfield-archive-keyring: the keys in
/usr/share/keyrings, apt's entry for the repository bound to them, and
the pin (idfield and this package may come from the repository's host,
nothing else may). Its version goes up only when what it holds changes."""
import shutil
import urllib.parse

from debian.deb822 import Deb822

from idfield_release import folders, repository, verify
from idfield_release.publish import ROOT, output, run
from idfield_release.verify import Refused

SOURCES = "/etc/apt/sources.list.d/idfield.sources"
PIN = "/etc/apt/preferences.d/idfield.pref"
KEYRING = "/usr/share/keyrings/idfield-archive-keyring.pgp"
PACKAGE = repository.KEYRING_PACKAGE


def host_of(base_url):
    """The host BASE_URL names, as apt's pin names the repository's origin;
    refused unless BASE_URL is a plain http:// or https:// address of a
    host by name or IPv4 address."""
    try:
        address = urllib.parse.urlsplit(base_url)
        address.port
    except ValueError as error:
        raise Refused(f"{base_url} is not an address tools/repo can publish at: {error}")
    if address.scheme not in ("http", "https") or not address.hostname:
        raise Refused(f"{base_url} is not an http:// or https:// address")
    if "@" in address.netloc:
        raise Refused(f"{base_url} names a user or password, which install.sh, apt's entry and the page would "
                      "publish: serve the repository at an address without one")
    if address.query or address.fragment:
        raise Refused(f"{base_url} has a query or fragment: give the folder's address alone")
    if ":" in address.hostname:
        raise Refused(f"{base_url} names an IPv6 address, which apt's pin cannot name as the repository's origin: "
                      "give the host's name")
    return address.netloc.rsplit(":", 1)[0] if address.port else address.netloc


def apt_entry(base_url):
    """The keyring package's apt entry and pin, by path, for BASE_URL."""
    host = host_of(base_url)
    sources = Deb822({"Types": "deb", "URIs": f"{base_url}/deb", "Suites": "stable", "Components": "main",
                      "Signed-By": KEYRING})
    pin = [Deb822({"Explanation": "idfield's repository may install idfield and its keyring, nothing else",
                   "Package": f"idfield {PACKAGE}", "Pin": f'origin "{host}"', "Pin-Priority": "500"}),
           Deb822({"Package": "*", "Pin": f'origin "{host}"', "Pin-Priority": "-1"})]
    return {SOURCES: str(sources), PIN: "\n".join(str(stanza) for stanza in pin)}


def check(deb, base_url, keys, named):
    """Whether the kept keyring package DEB (NAMED in what is refused) is
    one make() made for BASE_URL with named KEYS (keys.read_standing())."""
    entry = {path.lstrip("/"): text.encode() for path, text in apt_entry(base_url).items()}
    verify.check_keyring_package(deb, KEYRING.lstrip("/"), entry, keys, named)


def same_tree(one, other):
    """Whether two folders hold the same files, with the same bytes."""
    def files(root):
        return {str(p.relative_to(root)): p.read_bytes() if p.is_file() else None for p in root.rglob("*")}
    return files(one) == files(other)


def make(repo, stage, keyring, base_url):
    """The keyring package of the new repository REPO, holding the binary
    keyring at KEYRING and apt's entry for BASE_URL, made in the scratch
    folder STAGE only when what the newest in the pool holds differs; the
    newest is also at the root, where the README fetches it."""
    tree = stage / "keyring"
    for path, text in {KEYRING: None, **apt_entry(base_url)}.items():
        (tree / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        if text is not None:
            (tree / path.lstrip("/")).write_text(text)
    shutil.copyfile(keyring, tree / KEYRING.lstrip("/"))
    folders.readable(tree)
    pool = repo / repository.FOLDERS["deb"]
    published = sorted(pool.glob(repository.keyring_deb_name("*")),
                       key=lambda path: int(path.name.split("_")[1]))
    version = 1
    if published:
        latest = published[-1]
        unpacked = stage / "published-keyring"
        run("dpkg-deb", "--extract", str(latest), str(unpacked))
        if same_tree(unpacked, tree):
            version = None
        else:
            version = int(output("dpkg-deb", "--field", str(latest), "Version", text=True)) + 1
    if version:
        (tree / "DEBIAN").mkdir()
        (tree / "DEBIAN/conffiles").write_text(f"{SOURCES}\n{PIN}\n")
        maintainer = Deb822((ROOT / "debian/control").read_text().split("\n\n")[0])["Maintainer"]
        control = Deb822({
            "Package": PACKAGE, "Version": str(version), "Architecture": "all",
            "Maintainer": maintainer, "Section": "misc", "Priority": "optional",
            "Description": "keys and apt entry of idfield's package repository\n"
                           " The OpenPGP keys that sign the index of idfield's package repository, its\n"
                           " apt source entry, which trusts them for that repository alone, and a pin\n"
                           " that lets the repository install idfield and this package, nothing else.\n"
                           " Updated with the system, it brings apt a new or extended key.",
        })
        (tree / "DEBIAN/control").write_text(str(control))
        latest = pool / repository.keyring_deb_name(version)
        run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", str(tree), str(latest), capture_output=True)
    shutil.copyfile(latest, repo / f"{PACKAGE}.deb")
