"""Newer releases of the same files, and releases made of packages, as the
upgrade and repository tests publish them: each package at the next
version, built by its stage's own recipe, and a folder of packages made a
release by the build state's commands and finished by the pipeline's own
stages. Nothing here asserts; the tests do."""
import os
import re
import shutil
import tempfile
import zipfile
from pathlib import Path

from support import ROOT, run, stand_in


def newer_deb(deb, version, into):
    """The .deb at DEB repacked at VERSION (its control file's Version
    changed, dpkg-deb --build), in the folder INTO: the same files as a user
    upgrading would get them. Returns its path."""
    unpacked = Path(into) / f"{Path(deb).name}.unpacked"
    run("dpkg-deb", "--raw-extract", str(deb), str(unpacked), check=True)
    control = unpacked / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(), flags=re.M))
    old_version = re.search(r"_([^_]+)_", Path(deb).name)[1]
    newer = Path(into) / Path(deb).name.replace(f"_{old_version}_", f"_{version}_")
    run("dpkg-deb", "--root-owner-group", "--build", str(unpacked), str(newer), check=True)
    return newer


def tarball_at(tarball, version, into):
    """The Artifact TARBALL at VERSION, in the folder INTO: repacked with
    its top folder renamed, or copied when it is at VERSION. Returns its
    path."""
    old_top = tarball.name.removesuffix(".tar.gz")
    new_top = old_top.replace(f"-{old_top.split('-')[1]}-", f"-{version}-", 1)
    path = Path(into) / f"{new_top}.tar.gz"
    if new_top == old_top:
        shutil.copyfile(tarball.path, path)
        return path
    with tempfile.TemporaryDirectory() as unpacked:
        run("tar", "-xzf", str(tarball.path), "-C", unpacked, check=True)
        (Path(unpacked) / old_top).rename(Path(unpacked) / new_top)
        run("tar", "-czf", str(path), "-C", unpacked, new_top, check=True)
    return path


def newer_rpm(payload, rpm, version, epoch, into):
    """The RPM built by pipeline/rpm/package at VERSION from PAYLOAD, the
    folder an RPM unpacked into (its files under usr/), for the architecture
    of the Artifact RPM, in the folder INTO, unsigned (signed_release signs
    it). Returns its path, or raises an error saying why it did not build."""
    tree = Path(into) / f"{rpm.name}.tree"
    run("cp", "-a", str(Path(payload) / "usr"), str(tree), check=True)
    # pipeline/rpm/package compresses the man pages itself.
    run("find", str(tree / "share/man"), "-name", "*.gz", "-exec", "gunzip", "{}", "+", check=True)
    old_version = rpm.name.split("-")[1]
    path = Path(into) / rpm.name.replace(f"-{old_version}-", f"-{version}-")
    built = run("bash", str(ROOT / "pipeline" / "rpm" / "package"), str(tree), version, rpm.row["rpm"], str(path),
                text=True, env={**os.environ, "SOURCE_DATE_EPOCH": str(epoch)})
    if built.returncode != 0:
        raise RuntimeError(f"a newer package, {path.name}, does not build from the same files: {built.stderr}")
    return path


def newer_msi(files, msi, version, epoch, build, into):
    """The MSI built by pipeline/msi/package at VERSION from FILES, the
    folder an MSI's files unpacked into, for the architecture of the
    Artifact MSI, with the build folder BUILD's publisher, in the folder
    INTO, unsigned (signed_release signs it). Returns its path, or raises an
    error saying why it did not build."""
    path = Path(into) / msi.name.replace(f"-{msi.name.split('-')[1]}-", f"-{version}-")
    built = run("bash", str(ROOT / "pipeline" / "msi" / "package"), str(build), str(files), version, msi.row["msi"],
                str(path), text=True, env={**os.environ, "SOURCE_DATE_EPOCH": str(epoch)})
    if built.returncode != 0:
        raise RuntimeError(f"a newer package, {path.name}, does not build from the same files: {built.stderr}")
    return path


def newer_zip(folder, archive, version, into):
    """The ZIP of the Artifact ARCHIVE, unpacked into FOLDER, at VERSION:
    its top folder and name carry the version. Returns its path."""
    old_version = archive.name.split("-")[1]
    top = archive.name.removesuffix(".zip")
    path = Path(into) / archive.name.replace(f"-{old_version}-", f"-{version}-")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as newer:
        for member in sorted((Path(folder) / top).rglob("*")):
            newer.write(member, str(member.relative_to(folder)).replace(top, top.replace(old_version, version), 1))
    return path


def signed_as(release, path, kind, version):
    """The package at PATH, alone in its folder, signed as the release
    RELEASE is signed (its keys in the environment), by the sign stage: a
    release made elsewhere of that one file at VERSION. Returns PATH."""
    stand_in.made_elsewhere(Path(path).parent, version, [(kind, Path(path).name)], fingerprint=release.openpgp_key,
                            authenticode=release.authenticode, epoch=release.epoch, stages=[("sign", kind)])
    return path


def signed_release(folder, version, epoch, keys=None):
    """Makes FOLDER a release at VERSION of the files it holds, as a release
    made elsewhere is made one (support.stand_in), the pipeline's own
    stages signing its MSIs and RPMs, writing the release manifest
    and SHA256SUMS and signing it, with the maintainer's keys in the
    environment (or the dict KEYS)."""
    names = sorted(p.name for p in Path(folder).iterdir() if p.is_file())
    stand_in.made_elsewhere(folder, version, names, {**os.environ, **(keys or {})}, epoch=epoch,
                            stages=[("sign", "msi", "rpm"), *stand_in.FINISH])
