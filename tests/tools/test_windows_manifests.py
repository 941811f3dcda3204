"""publish/windows-manifests alone, on a repository folder made here: two
versions of a stand-in MSI (built by the MSI stage's recipe from a folder
of placeholder files) and ZIP under windows/VERSION/. No tools/dist is
needed. Each version gets winget's three files, which meet winget's
schemas and offline rules and name the files by their digests and the
MSI's own codes; Scoop's manifest, which meets its schema, names the
newest ZIP. (The release checks run the same on the real release, and
under Wine.)"""
import json
import zipfile
from functools import partial

import pytest

import support
from support import ROOT
from support.artifacts import sha256
from support.schemas import schema_errors
from support.winget_scoop import SCOOP_SCHEMA, WINGET_FILES, load_yaml, offline_problems, winget_schema

URL = "http://127.0.0.1:9/idfield"
VERSIONS = ("9.9.9", "9.10.0")
FILES = ("idfield.exe", "idfield.ps1", "README.md", "LICENSE", "THIRD-PARTY-NOTICES")


# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


def msi_property(msi, name):
    table = run("msiinfo", "export", msi, "Property").stdout.splitlines()[3:]
    return dict(line.split("\t", 1) for line in table)[name]


@pytest.fixture(scope="module")
def repository(tmp_path_factory):
    """windows/VERSION/ for each version, as tools/repo places a release's
    MSI and ZIP, and the manifests written of them."""
    work = tmp_path_factory.mktemp("windows-manifests")
    build = work / "build"
    build.mkdir()
    (build / "build-info").write_text("copyright_holder=The stand-in developers\n")
    repo = work / "repo"
    for version in VERSIONS:
        top = f"idfield-{version}-win64"
        stage = work / "stage" / top
        stage.mkdir(parents=True)
        for name in FILES:
            (stage / name).write_text(f"{name} {version}\n")
        folder = repo / "windows" / version
        folder.mkdir(parents=True)
        run("bash", ROOT / "pipeline" / "msi" / "package", build, stage, version, "x64",
            folder / f"idfield-{version}-x64.msi", env={"PATH": "/usr/bin:/bin", "SOURCE_DATE_EPOCH": "1700000000"})
        with zipfile.ZipFile(folder / f"{top}.zip", "w") as archive:
            for name in FILES:
                archive.write(stage / name, f"{top}/{name}")
    run(ROOT / "publish" / "windows-manifests", URL, repo)
    return repo


def winget(repo, version):
    folder = repo / "winget" / "manifests" / "i" / "idfield" / "idfield" / version
    return {kind: load_yaml(folder / name) for kind, name in WINGET_FILES.items()}


@pytest.mark.parametrize("version", VERSIONS)
def test_winget_files_meet_the_schemas_and_name_the_files(repository, version):
    manifests = winget(repository, version)
    for kind, manifest in manifests.items():
        errors = schema_errors(winget_schema(kind), manifest)
        assert not errors, f"{WINGET_FILES[kind]}:\n" + "\n".join(errors)
    assert not offline_problems(manifests)
    folder = repository / "windows" / version
    msi, archive = folder / f"idfield-{version}-x64.msi", folder / f"idfield-{version}-win64.zip"
    installers = {i["InstallerType"]: i for i in manifests["installer"]["Installers"]}
    assert installers["wix"]["InstallerUrl"] == f"{URL}/windows/{version}/{msi.name}"
    assert installers["wix"]["InstallerSha256"] == sha256(msi).upper()
    assert installers["wix"]["ProductCode"] == msi_property(msi, "ProductCode").upper()
    assert installers["zip"]["InstallerSha256"] == sha256(archive).upper()
    assert installers["zip"]["NestedInstallerFiles"][0]["RelativeFilePath"] == f"idfield-{version}-win64\\idfield.exe"
    assert manifests["version"]["PackageVersion"] == version


def test_scoop_names_the_newest_zip(repository):
    manifest = json.loads((repository / "scoop" / "idfield.json").read_text())
    errors = schema_errors(SCOOP_SCHEMA, manifest)
    assert not errors, "\n".join(errors)
    newest = VERSIONS[-1]
    archive = repository / "windows" / newest / f"idfield-{newest}-win64.zip"
    assert manifest["version"] == newest
    assert manifest["architecture"]["64bit"] == {"url": f"{URL}/windows/{newest}/{archive.name}",
                                                 "hash": sha256(archive), "extract_dir": f"idfield-{newest}-win64"}
