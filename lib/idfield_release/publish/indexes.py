"""The package managers' indexes of the new repository, signed by every
key that can sign: apt's (deb/dists/stable: Release, signed inline as
InRelease and detached as Release.gpg, and main/binary-ARCH/Packages(.gz))
and dnf's and zypper's (rpm/repodata, repomd.xml signed in
repomd.xml.asc)."""
import shutil
from pathlib import PurePath

from idfield_release import keys, repository
from idfield_release.publish import output, run

SUITE = "deb/dists/stable"


def apt(repo, signers):
    """Every .deb of REPO's pool, by architecture, under one Release signed
    by SIGNERS (none until a release with a .deb is added)."""
    suite = repo / SUITE
    pool = PurePath(repository.FOLDERS["deb"])
    shutil.rmtree(suite, ignore_errors=True)
    architectures = sorted({output("dpkg-deb", "--field", str(deb), "Architecture", text=True).strip()
                            for deb in (repo / pool).glob("*.deb")} - {"all"})
    if not architectures:
        return
    for architecture in architectures:
        folder = suite / "main" / f"binary-{architecture}"
        folder.mkdir(parents=True)
        # Paths in Packages are relative to the archive's root, deb/.
        (folder / "Packages").write_bytes(output("apt-ftparchive", "--arch", architecture, "packages",
                                                 str(pool.relative_to(pool.parts[0])), cwd=repo / pool.parts[0]))
        run("gzip", "-9nk", str(folder / "Packages"))
    field = "APT::FTPArchive::Release"
    options = {"Origin": "idfield", "Label": "idfield", "Suite": "stable", "Codename": "stable",
               "Components": "main", "Architectures": " ".join(architectures),
               "Description": "idfield's packages"}
    words = [word for name, value in options.items() for word in ("-o", f"{field}::{name}={value}")]
    (suite / "Release").write_bytes(output("apt-ftparchive", *words, "release", str(suite)))
    keys.sign(signers, ["--clearsign"], suite / "InRelease", suite / "Release")
    keys.sign(signers, ["--armor", "--detach-sign"], suite / "Release.gpg", suite / "Release")


def rpm(repo, signers):
    """REPO's RPMs' repodata, its repomd.xml signed by SIGNERS."""
    folder = repo / repository.FOLDERS["rpm"]
    run("createrepo_c", "--quiet", str(folder))
    repomd = folder / "repodata/repomd.xml"
    keys.sign(signers, ["--armor", "--detach-sign"], repomd.with_name("repomd.xml.asc"), repomd)
