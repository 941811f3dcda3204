"""The winget and Scoop manifests that tools/repo writes of the signed
release: each checked against its manager's own schema and the rules
winget's validate applies offline; every field against the MSI and ZIP it
names, fetched from the address it gives; and both files run under Wine the
way winget runs them. Neither manager runs here. Without an OpenPGP key
these tests skip: tools/repo publishes signed releases only.
"""
import hashlib
import json
import re
import urllib.request
import zipfile

import pytest

from support import artifacts
from support import releases
from support import version_numbers
from support.artifacts import ROOT, UPGRADE_CODE, run
from support.schemas import schema_errors
from support.served import Repository
from support.windows import ENVIRONMENT_KEY, INSTALL_FOLDER, UNINSTALL_KEY, msi_table, registry
from support.winget_scoop import IDENTIFIER, SCOOP_SCHEMA, WINGET_FILES, load_yaml, offline_problems, winget_schema


def winget_folder(repository, version):
    return repository.folder / "winget" / "manifests" / "i" / "idfield" / "idfield" / version


def winget_manifests(repository, version):
    return {kind: load_yaml(winget_folder(repository, version) / name) for kind, name in WINGET_FILES.items()}


def scoop_manifest(repository):
    return json.loads((repository.folder / "scoop" / "idfield.json").read_text())


def fetch(url):
    with urllib.request.urlopen(url, timeout=60) as response:
        return response.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def installer_of(manifests, installer_type):
    (installer,) = [i for i in manifests["installer"]["Installers"] if i["InstallerType"] == installer_type]
    return installer


@pytest.mark.parametrize("kind", WINGET_FILES, ids=WINGET_FILES.values())
def test_winget_manifest_matches_its_schema(kind, published, release):
    """Each file names its schema as winget's tools write it, and meets
    it."""
    path = winget_folder(published, release.version) / WINGET_FILES[kind]
    header = f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}.1.12.0.schema.json"
    assert path.read_text().splitlines()[0] == header, f"{path.name} does not start with {header}"
    manifest = load_yaml(path)
    assert manifest.get("ManifestType") == kind and manifest.get("ManifestVersion") == "1.12.0", \
        f"{path.name} is {manifest.get('ManifestType')} {manifest.get('ManifestVersion')}, not {kind} 1.12.0"
    errors = schema_errors(winget_schema(kind), manifest)
    assert not errors, f"{path.name}:\n" + "\n".join(errors)


def test_winget_manifests_pass_the_offline_rules(published, release):
    problems = offline_problems(winget_manifests(published, release.version))
    assert not problems, "\n".join(problems)


def test_scoop_manifest_matches_its_schema(published):
    errors = schema_errors(SCOOP_SCHEMA, scoop_manifest(published))
    assert not errors, "idfield.json:\n" + "\n".join(errors)


def test_winget_msi_entry_is_the_msi(published, release, msi):
    """The MSI at the entry's address is the release's, by the entry's
    hash; its codes are the MSI's own, and the UpgradeCode the one every
    version has had; it needs administrator rights for a machine-wide
    install."""
    manifests = winget_manifests(published, release.version)
    entry = installer_of(manifests, "wix")
    served = fetch(entry["InstallerUrl"])
    assert served == msi.path.read_bytes(), f"{entry['InstallerUrl']} is not {msi.name}"
    assert entry["InstallerSha256"] == sha256(served).upper(), f"InstallerSha256 is not {msi.name}'s SHA-256"
    properties = dict(msi_table(msi.path, "Property"))
    (apps,) = entry["AppsAndFeaturesEntries"]
    # GUIDs are the same in any case; the manifests write them in upper case.
    assert entry["ProductCode"] == apps["ProductCode"] == properties["ProductCode"].upper(), \
        f"ProductCode {entry['ProductCode']}, Apps entry's {apps['ProductCode']}: not {msi.name}'s " \
        f"{properties['ProductCode']}"
    assert apps["UpgradeCode"] == properties["UpgradeCode"].upper() == UPGRADE_CODE, \
        f"UpgradeCode {apps['UpgradeCode']}: not {msi.name}'s {properties['UpgradeCode']} and {UPGRADE_CODE}"
    assert (entry["Scope"], entry["ElevationRequirement"]) == ("machine", "elevationRequired"), str(entry)
    locale = manifests["defaultLocale"]
    assert (manifests["version"]["PackageVersion"], locale["Publisher"], locale["PackageName"],
            apps["Publisher"], apps["DisplayName"]) == \
        (properties["ProductVersion"], properties["Manufacturer"], properties["ProductName"],
         properties["Manufacturer"], properties["ProductName"]) and properties["ProductVersion"] == release.version, \
        f"PackageVersion, Publisher, PackageName: {manifests['version']['PackageVersion']}, {locale['Publisher']}, " \
        f"{locale['PackageName']}; the MSI's {properties}"


def test_winget_zip_entry_is_the_zip(published, release, zip_archive):
    """The ZIP at the entry's address is the release's, by the entry's
    hash; its one portable file is the exe inside it, called idfield; it
    asks for no administrator rights."""
    entry = installer_of(winget_manifests(published, release.version), "zip")
    served = fetch(entry["InstallerUrl"])
    assert served == zip_archive.path.read_bytes(), f"{entry['InstallerUrl']} is not {zip_archive.name}"
    assert entry["InstallerSha256"] == sha256(served).upper(), f"InstallerSha256 is not {zip_archive.name}'s SHA-256"
    (nested,) = entry["NestedInstallerFiles"]
    members = zipfile.ZipFile(zip_archive.path).namelist()
    exe = nested["RelativeFilePath"].replace("\\", "/")
    assert exe in members and exe.endswith("/idfield.exe"), \
        f"RelativeFilePath {nested['RelativeFilePath']} is not the exe in {zip_archive.name}: {members}"
    assert (entry["NestedInstallerType"], nested["PortableCommandAlias"]) == ("portable", "idfield"), str(entry)
    assert "ElevationRequirement" not in entry and "Scope" not in entry, \
        f"the ZIP entry asks for a scope or for elevation: {entry}"


def test_winget_locale_names_the_command_licence_and_notes(published, release):
    manifests = winget_manifests(published, release.version)
    locale = manifests["defaultLocale"]
    assert manifests["installer"]["Commands"] == ["idfield"], f"Commands {manifests['installer']['Commands']}"
    assert locale["License"] == "MIT" and fetch(locale["LicenseUrl"]) == (ROOT / "LICENSE").read_bytes(), \
        f"License {locale['License']}, LicenseUrl {locale['LicenseUrl']}: not MIT and the LICENSE"
    assert fetch(locale["ReleaseNotesUrl"]) == (ROOT / "CHANGELOG.md").read_bytes() and \
        f"## [{release.version}]" in (ROOT / "CHANGELOG.md").read_text(), \
        f"ReleaseNotesUrl {locale['ReleaseNotesUrl']} is not CHANGELOG.md with this release"


def test_scoop_manifest_is_the_zip(published, release, zip_archive):
    """Its address serves the release's ZIP, with its hash; extract_dir and
    bin name the exe inside; autoupdate, with the version put in, gives the
    same address, and finds the same hash in the SHA256SUMS beside it."""
    manifest = scoop_manifest(published)
    build = manifest["architecture"]["64bit"]
    served = fetch(build["url"])
    assert manifest["version"] == release.version and served == zip_archive.path.read_bytes(), \
        f"version {manifest['version']}, url {build['url']}: not {release.version}'s {zip_archive.name}"
    assert build["hash"] == sha256(served), f"hash is not {zip_archive.name}'s SHA-256"
    members = zipfile.ZipFile(zip_archive.path).namelist()
    assert manifest["bin"] == "idfield.exe" and f"{build['extract_dir']}/{manifest['bin']}" in members, \
        f"extract_dir {build['extract_dir']}, bin {manifest['bin']}: not the exe in {zip_archive.name}: {members}"
    assert manifest["license"] == {"identifier": "MIT", "url": f"{published.url}/LICENSE"}, str(manifest["license"])
    # The notes give the profile line that dot-sources the completion
    # script, at Scoop's $dir, the ZIP's extract_dir.
    loads = [re.fullmatch(r'\. "\$dir\\(.+)"', line) for line in manifest.get("notes", [])]
    scripts = [m[1].replace("\\", "/") for m in loads if m]
    assert scripts == [artifacts.POWERSHELL_COMPLETION] and \
        f"{build['extract_dir']}/{scripts[0]}" in members, \
        f"notes {manifest.get('notes')}: no line that loads the ZIP's {artifacts.POWERSHELL_COMPLETION}"
    update = manifest["autoupdate"]["architecture"]["64bit"]
    resolved = {k: update[k].replace("$version", release.version) for k in ("url", "extract_dir")}
    assert resolved == {"url": build["url"], "extract_dir": build["extract_dir"]}, \
        f"autoupdate with $version {release.version} gives {resolved}"
    baseurl = resolved["url"].rsplit("/", 1)[0]
    sums = fetch(update["hash"]["url"].replace("$baseurl", baseurl)).decode()
    found = re.search(update["hash"]["regex"].replace("$version", re.escape(release.version)), sums)
    assert found and found[1] == build["hash"], f"autoupdate's hash regex finds {found and found[1]} in SHA256SUMS"
    checked = json.loads(fetch(manifest["checkver"]["url"]))
    assert manifest["checkver"]["jsonpath"] == "$.version" and checked["version"] == release.version, \
        f"checkver reads {manifest['checkver']}: version {checked.get('version')}"


def test_next_release_has_its_own_manifests(release, msi, zip_archive, opened, openpgp_key, windows_build,
                                            tmp_path):
    """tools/repo given the next release keeps the first's manifests as
    they were and adds the next's, with a ProductCode of its own and the
    same UpgradeCode; Scoop's manifest moves to the next release."""
    repository = Repository(tmp_path / "repo")
    try:
        assert repository.add(release.dist).returncode == 0
        first = {p: p.read_bytes() for p in winget_folder(repository, release.version).iterdir()}
        version = version_numbers.next_version(release.version)
        following = tmp_path / "next-release"
        following.mkdir()
        releases.newer_msi(opened(msi)[0], msi, version, release.epoch, ROOT / "build" / windows_build, following)
        releases.newer_zip(opened(zip_archive)[0], zip_archive, version, following)
        releases.signed_release(following, version, release.epoch)
        added = repository.add(following)
        assert added.returncode == 0, f"tools/repo adding {version}: {added.stderr}"
        assert {p: p.read_bytes() for p in winget_folder(repository, release.version).iterdir()} == first, \
            f"adding {version} changed {release.version}'s winget manifests"
        codes = {}
        for v in (release.version, version):
            entry = installer_of(winget_manifests(repository, v), "wix")
            (published_msi,) = (repository.folder / "windows" / v).glob("*.msi")
            properties = dict(msi_table(published_msi, "Property"))
            assert entry["ProductCode"] == properties["ProductCode"].upper(), \
                f"ProductCode of {v}'s manifest is {entry['ProductCode']}, its MSI's {properties['ProductCode']}"
            codes[v] = (entry["ProductCode"], entry["AppsAndFeaturesEntries"][0]["UpgradeCode"])
        assert codes[release.version][0] != codes[version][0], f"ProductCode: {release.version} and {version} share one"
        assert codes[release.version][1] == codes[version][1] == UPGRADE_CODE, f"UpgradeCode: {codes}"
        assert offline_problems(winget_manifests(repository, version)) == []
        manifest = scoop_manifest(repository)
        assert manifest["version"] == version and f"/{version}/" in manifest["architecture"]["64bit"]["url"], \
            f"Scoop's manifest after adding {version}: {manifest['version']}, {manifest['architecture']}"
    finally:
        repository.stop()


def test_msi_installs_and_uninstalls_as_winget_runs_it(published, release, new_wine, tmp_path):
    """The MSI fetched from the entry's address and checked against its
    hash, installed with winget's switches: a new cmd in another folder
    runs idfield from PATH; Apps knows it by the entry's ProductCode, and
    msiexec /x with that code removes it all."""
    wine, prefix = new_wine
    entry = installer_of(winget_manifests(published, release.version), "wix")
    installer = tmp_path / entry["InstallerUrl"].rsplit("/", 1)[1]
    installer.write_bytes(fetch(entry["InstallerUrl"]))
    assert sha256(installer.read_bytes()).upper() == entry["InstallerSha256"]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    log = tmp_path / "install.log"
    folder = prefix / "drive_c" / "Program Files" / "idfield"

    installed = run(*wine, "msiexec", "/i", str(installer), "/quiet", "/norestart", "/log", str(log), cwd=elsewhere)
    assert installed.returncode == 0 and log.is_file() and log.stat().st_size > 0, \
        f"msiexec /i {installer.name} /quiet /norestart /log {log.name}: status {installed.returncode}, " \
        f"log written: {log.is_file()}"
    failures = artifacts.case_failures([*wine, "cmd", "/c", "idfield"], cwd=elsewhere)
    assert not failures, "cmd /c:\n" + "\n".join(failures)
    apps_key = f"{UNINSTALL_KEY}\\{entry['ProductCode']}"
    apps = registry(wine, apps_key)
    assert any(values.get("DisplayName") == "idfield" for values in apps.values()), \
        f"Apps has no idfield under {entry['ProductCode']}: {apps}"

    removed = run(*wine, "msiexec", "/x", entry["ProductCode"], "/quiet", "/norestart", cwd=elsewhere)
    assert removed.returncode == 0, f"msiexec /x {entry['ProductCode']} /quiet /norestart: status {removed.returncode}"
    environment = registry(wine, ENVIRONMENT_KEY).get(ENVIRONMENT_KEY.replace("HKLM", "HKEY_LOCAL_MACHINE"), {})
    path = environment.get("PATH", "")
    assert not folder.exists() and not registry(wine, apps_key) and \
        INSTALL_FOLDER.lower() not in path.lower(), \
        f"after msiexec /x: {INSTALL_FOLDER} there: {folder.exists()}, Apps {registry(wine, apps_key)}, PATH {path}"


def test_zip_runs_as_a_portable_command(published, release, new_wine, tmp_path):
    """The ZIP fetched from the entry's address and checked against its
    hash, laid out as winget lays out a portable package for the user: the
    archive unpacked in its package folder under the user's profile, a link
    named for the alias in the Links folder, that folder on the user's
    PATH. A new cmd in another folder runs the cases as idfield."""
    wine, prefix = new_wine
    entry = installer_of(winget_manifests(published, release.version), "zip")
    archive = fetch(entry["InstallerUrl"])
    assert sha256(archive).upper() == entry["InstallerSha256"]
    (nested,) = entry["NestedInstallerFiles"]
    (profile,) = [p for p in (prefix / "drive_c" / "users").iterdir() if p.name != "Public"]
    winget = profile / "AppData" / "Local" / "Microsoft" / "WinGet"
    package = winget / "Packages" / f"{IDENTIFIER}_Microsoft.Winget.Source_8wekyb3d8bbwe"
    package.mkdir(parents=True)
    (tmp_path / "download.zip").write_bytes(archive)
    with zipfile.ZipFile(tmp_path / "download.zip") as opened:
        opened.extractall(package)
    links = winget / "Links"
    links.mkdir()
    exe = package / nested["RelativeFilePath"].replace("\\", "/")
    (links / f"{nested['PortableCommandAlias']}.exe").symlink_to(exe)
    windows_links = f"C:\\users\\{profile.name}\\AppData\\Local\\Microsoft\\WinGet\\Links"
    added = run(*wine, "reg", "add", r"HKCU\Environment", "/v", "PATH", "/t", "REG_EXPAND_SZ", "/d", windows_links,
                "/f", text=True)
    assert added.returncode == 0, f"reg add HKCU\\Environment PATH: {added.stderr}"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    failures = artifacts.case_failures([*wine, "cmd", "/c", nested["PortableCommandAlias"]], cwd=elsewhere)
    assert not failures, "cmd /c:\n" + "\n".join(failures)
