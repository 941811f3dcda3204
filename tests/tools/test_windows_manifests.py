"""The Windows managers' manifests (lib/idfield_release/publish/windows.py)
alone, on a repository folder made here: releases of stand-in MSIs (built
by the MSI stage's recipe from folders of placeholder files) and ZIPs,
each file where the repository holds it and described by a release
manifest. No tools/dist is needed. Each version gets winget's three files,
which meet winget's schemas and offline rules and name the files by the
digests their manifest gives and the MSI's own codes; Scoop's manifest,
which meets its schema, names the newest ZIPs. A release with a second
Windows row (a stand-in arm64 MSI and ZIP) gives both managers both
architectures; files the managers cannot tell apart or name are refused.
(The release checks run the same on the real release, and under Wine.)"""
import json
import shutil
import zipfile
from functools import partial

import pytest

import support
from idfield_release import repository as layout
from idfield_release.publish import windows
from idfield_release.verify import Refused
from support import ROOT
from support.artifacts import sha256
from support.schemas import schema_errors
from support.winget_scoop import SCOOP_SCHEMA, WINGET_FILES, load_yaml, offline_problems, winget_schema

URL = "http://127.0.0.1:9/idfield"
HOLDER = "The stand-in developers"
FILES = ("idfield.exe", "idfield.ps1", "README.md", "LICENSE", "THIRD-PARTY-NOTICES")
# The Windows rows of each stand-in release: target, platform, MSI architecture.
X64 = ("win64", "windows/amd64", "x64")
ARM64 = ("winarm64", "windows/arm64", "arm64")
RELEASES = {"9.9.9": [X64], "9.10.0": [X64, ARM64]}


# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


def msi_property(msi, name):
    table = run("msiinfo", "export", msi, "Property").stdout.splitlines()[3:]
    return dict(line.split("\t", 1) for line in table)[name]


def entry(repo, kind, name, version, **fields):
    path = repo / layout.path_of(kind, name, version)
    return {"name": name, "kind": kind, "size": path.stat().st_size, "sha256": sha256(path), **fields}


def add_release(work, repo, version, rows):
    """Release VERSION of an MSI and a ZIP per row, where the repository
    holds them, and its manifest. The MSI stage builds x64 packages only:
    another row's MSI is an x64 one of other files, standing in for it."""
    build = work / "build"
    build.mkdir(parents=True, exist_ok=True)
    (build / "build-info").write_text(f"copyright_holder={HOLDER}\n")
    files = []
    for target, platform, architecture in rows:
        top = f"idfield-{version}-{target}"
        stage = work / "stage" / top
        stage.mkdir(parents=True)
        for name in FILES:
            (stage / name).write_text(f"{name} {version} {target}\n")
        msi, archive = layout.msi_name(version, architecture), layout.zip_name(version, target)
        (repo / layout.path_of("msi", msi, version)).parent.mkdir(parents=True, exist_ok=True)
        run("bash", ROOT / "pipeline" / "msi" / "package", build, stage, version, "x64",
            repo / layout.path_of("msi", msi, version),
            env={"PATH": "/usr/bin:/bin", "SOURCE_DATE_EPOCH": "1700000000"})
        with zipfile.ZipFile(repo / layout.path_of("zip", archive, version), "w") as opened:
            for name in FILES:
                opened.write(stage / name, f"{top}/{name}")
        files += [entry(repo, "msi", msi, version, target=target, platform=platform, architecture=architecture),
                  entry(repo, "zip", archive, version, target=target, platform=platform)]
    write_manifest(repo, {"version": version, "copyright_holder": HOLDER, "files": files})


def write_manifest(repo, manifest):
    name = layout.release_manifest_name(manifest["version"])
    path = repo / layout.path_of("manifest", name, manifest["version"])
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(manifest))


@pytest.fixture(scope="module")
def repository(tmp_path_factory):
    work = tmp_path_factory.mktemp("windows-manifests")
    repo = work / "repo"
    for version, rows in RELEASES.items():
        add_release(work / version, repo, version, rows)
    windows.write(URL, repo)
    return repo


def winget(repo, version):
    folder = repo / "winget" / "manifests" / "i" / "idfield" / "idfield" / version
    return {kind: load_yaml(folder / name) for kind, name in WINGET_FILES.items()}


@pytest.mark.parametrize("version", RELEASES)
def test_winget_files_meet_the_schemas_and_name_the_files(repository, version):
    manifests = winget(repository, version)
    for kind, manifest in manifests.items():
        errors = schema_errors(winget_schema(kind), manifest)
        assert not errors, f"{WINGET_FILES[kind]}:\n" + "\n".join(errors)
    assert not offline_problems(manifests)
    assert manifests["version"]["PackageVersion"] == version
    assert manifests["defaultLocale"]["Publisher"] == HOLDER
    installers = {(i["InstallerType"], i["Architecture"]): i for i in manifests["installer"]["Installers"]}
    assert set(installers) == {(kind, architecture) for _, _, architecture in RELEASES[version]
                               for kind in ("wix", "zip")}
    for target, _, architecture in RELEASES[version]:
        msi = repository / layout.path_of("msi", layout.msi_name(version, architecture), version)
        archive = repository / layout.path_of("zip", layout.zip_name(version, target), version)
        wix, portable = installers["wix", architecture], installers["zip", architecture]
        assert wix["InstallerUrl"] == f"{URL}/windows/{version}/{msi.name}"
        assert wix["InstallerSha256"] == sha256(msi).upper()
        assert wix["ProductCode"] == msi_property(msi, "ProductCode").upper()
        assert portable["InstallerUrl"] == f"{URL}/windows/{version}/{archive.name}"
        assert portable["InstallerSha256"] == sha256(archive).upper()
        assert portable["NestedInstallerFiles"][0]["RelativeFilePath"] == f"idfield-{version}-{target}\\idfield.exe"


def test_scoop_names_the_newest_zips(repository):
    manifest = json.loads((repository / "scoop" / "idfield.json").read_text())
    errors = schema_errors(SCOOP_SCHEMA, manifest)
    assert not errors, "\n".join(errors)
    newest = list(RELEASES)[-1]
    assert manifest["version"] == newest
    assert set(manifest["architecture"]) == set(manifest["autoupdate"]["architecture"]) == {"64bit", "arm64"}
    for scoop, target in (("64bit", "win64"), ("arm64", "winarm64")):
        archive = repository / "windows" / newest / f"idfield-{newest}-{target}.zip"
        assert manifest["architecture"][scoop] == {"url": f"{URL}/windows/{newest}/{archive.name}",
                                                   "hash": sha256(archive), "extract_dir": f"idfield-{newest}-{target}"}
        update = manifest["autoupdate"]["architecture"][scoop]
        assert update["url"] == f"{URL}/windows/$version/idfield-$version-{target}.zip"
        assert update["extract_dir"] == f"idfield-$version-{target}"


def retargeted(repo, change):
    """Release 9.10.0's manifest with CHANGE made to its entries."""
    name = layout.release_manifest_name("9.10.0")
    manifest = json.loads((repo / layout.path_of("manifest", name, "9.10.0")).read_text())
    change(manifest["files"])
    return manifest


def second_arm64_msi(files):
    files.append({**files[0], "name": "idfield-9.10.0-arm64-again.msi", "platform": "windows/arm64",
                  "architecture": "arm64"})


def no_platform(files):
    for described in files:
        described.pop("platform")


def no_msi(files):
    files[:] = [described for described in files if described["kind"] != "msi"]


@pytest.mark.parametrize("change, refusal", [
    (second_arm64_msi, "has two msi files for windows/arm64"),
    (lambda files: files[0].update(architecture="arm64"), "is an MSI for arm64, not for its platform, windows/amd64"),
    (lambda files: files[1].update(platform="windows/riscv64"), "is for windows/riscv64, which the Windows managers"),
    (no_platform, "is for no platform"),
    (no_msi, "has ZIPs and no MSI"),
])
def test_files_the_managers_cannot_name_are_refused(change, refusal, repository, tmp_path):
    repo = tmp_path / "repo"
    folder = layout.path_of("msi", "", "9.10.0").rstrip("/")
    shutil.copytree(repository / folder, repo / folder)
    again = layout.path_of("msi", "idfield-9.10.0-arm64-again.msi", "9.10.0")
    (repo / again).write_bytes((repo / layout.path_of("msi", layout.msi_name("9.10.0", "x64"), "9.10.0")).read_bytes())
    write_manifest(repo, retargeted(repository, change))
    with pytest.raises(Refused, match=refusal.replace(".", r"\.")):
        windows.write(URL, repo)
