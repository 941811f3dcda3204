"""Where the package repository holds each kind of a release's files:
publish/repo puts them there, and the downloads page links to them.
SHA256SUMS and its signature are also beside the Linux tarballs and the
Windows files, where install.sh and the Windows managers read them."""

FOLDERS = {"tarball": "linux/{version}", "zip": "windows/{version}", "msi": "windows/{version}",
           "deb": "deb/pool/main", "rpm": "rpm", "image": "releases/{version}", "sbom": "releases/{version}",
           "manifest": "releases/{version}", "layout": "releases/{version}", "link": "releases/{version}", "sums": "releases/{version}",
           "sums_signature": "releases/{version}", "signing_key": "releases/{version}"}


def path_of(kind, name, version):
    """The path, in the repository, of release VERSION's file NAME of KIND."""
    return f"{FOLDERS[kind].format(version=version)}/{name}"
