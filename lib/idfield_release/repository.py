"""The name of each file of a release, and where the package repository
holds each kind of them: the stages name what they make by these,
publishing puts them there, and the downloads page links to them.
SHA256SUMS and its signature are also beside the Linux tarballs and the
Windows files, where install.sh and the Windows managers read them."""
import re

SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.asc"
SIGNING_KEY = "idfield-signing-key.asc"


def archive_folder(version, target):
    """The one folder TARGET's tarball or ZIP holds (and the name of its
    install as the pipeline stages it)."""
    return f"idfield-{version}-{target}"


def tarball_name(version, target):
    return f"{archive_folder(version, target)}.tar.gz"


def zip_name(version, target):
    return f"{archive_folder(version, target)}.zip"


def msi_name(version, architecture):
    return f"idfield-{version}-{architecture}.msi"


def deb_name(version, architecture):
    return f"idfield_{version}_{architecture}.deb"


def rpm_name(version, architecture):
    return f"idfield-{version}-1.{architecture}.rpm"


def image_name(version):
    return f"idfield-{version}-oci.tar"


def sbom_name(version):
    return f"idfield-{version}.spdx.json"


def layout_name(version):
    return f"idfield-{version}.layout"


def release_manifest_name(version):
    return f"idfield-{version}-manifest.json"


# The package that holds the repository's keys, apt's entry and its pin;
# its version counts the sets of keys it has held.
KEYRING_PACKAGE = "idfield-archive-keyring"


def keyring_deb_name(version):
    return f"{KEYRING_PACKAGE}_{version}_all.deb"

# The newest version with tarballs, as a line: what install.sh installs
# unless told a version.
LATEST = "linux/latest"

FOLDERS = {"tarball": "linux/{version}", "zip": "windows/{version}", "msi": "windows/{version}",
           "deb": "deb/pool/main", "rpm": "rpm", "image": "releases/{version}", "sbom": "releases/{version}",
           "manifest": "releases/{version}", "layout": "releases/{version}", "link": "releases/{version}",
           "sums": "releases/{version}", "sums_signature": "releases/{version}", "signing_key": "releases/{version}"}

# What a kept repository may hold, by area: a pattern of paths and the rule
# tools/repo checks each file there by before it signs the repository
# again (lib/idfield_release/verify.py); the first pattern that matches
# decides, and a file no pattern matches is refused.
#   made       made again by every publish from checked data: what REPO
#              holds there is dropped
#   sums       a copy of a kept release's signed SHA256SUMS or signature
#   release    a file of a release, as its kept, signed SHA256SUMS lists it
#   keyring    a keyring package tools/repo made: the named keys alone,
#              this repository's apt entry and pin, no maintainer scripts
#   container  a container image's signature (the lookaside store skopeo
#              writes): a good OpenPGP signature by a named key
#   link       an in-toto link of a kept release's provenance: signed by a
#              key its layout names for the link's step
KEPT = [(re.compile(pattern), rule) for pattern, rule in [
    (r"(deb/dists|rpm/repodata|winget|scoop)/.+", "made"),
    (r"idfield-archive-keyring\.(deb|pgp|asc)|idfield\.repo|install\.sh|README\.md|LICENSE|CHANGELOG\.md", "made"),
    (r"index\.html|releases\.atom|favicon\.svg|linux/latest|SHA256SUMS(\.asc)?", "made"),
    (r"releases/[^/]+/(index\.html|idfield-release-manifest\.schema\.json|idfield-signing-key\.asc)", "made"),
    (r"(releases|linux|windows)/[^/]+/SHA256SUMS(\.asc)?", "sums"),
    (r"deb/pool/main/idfield-archive-keyring_[0-9]+_all\.deb", "keyring"),
    (r"sigstore/.+", "container"),
    (r"releases/[^/]+/[A-Za-z0-9-]+\.[0-9a-f]{8}\.link", "link"),
    (r"(deb/pool/main|rpm|linux/[^/]+|windows/[^/]+|releases/[^/]+)/[^/]+", "release"),
]]


def path_of(kind, name, version):
    """The path, in the repository, of release VERSION's file NAME of KIND."""
    return f"{FOLDERS[kind].format(version=version)}/{name}"


def area_of(path):
    """The rule of KEPT for the file at PATH in the repository, or None."""
    return next((rule for pattern, rule in KEPT if pattern.fullmatch(path)), None)
