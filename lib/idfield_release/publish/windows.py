"""The Windows package managers' manifests of the releases the package
repository REPO holds, its files served at BASE_URL:

  winget/manifests/i/idfield/idfield/VERSION/   for each release with an
                                                MSI, winget's three files
                                                (version, defaultLocale
                                                en-US, installer), as the
                                                community repository lays
                                                them out
  scoop/idfield.json                            Scoop's manifest of the
                                                newest release's ZIPs

What a file is (its name, digest, platform and the MSI's architecture)
and who publishes it come from the release manifest, and where it
is from lib/idfield_release/repository.py. Two facts no release manifest
carries are read off the files (msiinfo): the MSI's ProductCode and
UpgradeCode, ProductName and the summary's comments (winget's
description); and the path of idfield.exe and its completion script in
each ZIP, from its listing. Each MSI and ZIP is one installer of its
platform's architecture (windows/amd64 is winget's x64, Scoop's 64bit):
a release with a row per architecture gives each manager each of them;
two files of one platform, a platform neither manager names, or an MSI
whose architecture is not its platform's are refused. The same REPO and
BASE_URL give the same bytes.
"""
import json
import re
import subprocess
import zipfile
from pathlib import Path

import yaml
from debian.debian_support import Version

from idfield_release import repository, verify
from idfield_release.verify import Refused

IDENTIFIER = "idfield.idfield"
MANIFEST_VERSION = "1.12.0"
LOCALE = "en-US"
COMMAND = "idfield"
LICENSE = "MIT"
# Each Windows platform's architecture, as winget and as Scoop name it.
ARCHITECTURES = {"windows/amd64": ("x64", "64bit"), "windows/386": ("x86", "32bit"),
                 "windows/arm64": ("arm64", "arm64")}


def msi_properties(msi):
    """The MSI's Property table (msiinfo export; its first three lines name
    the columns), and the comments of its summary information."""
    try:
        table = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True, text=True,
                               check=True).stdout.splitlines()[3:]
        properties = dict(line.split("\t", 1) for line in table)
        summary = subprocess.run(["msiinfo", "suminfo", str(msi)], capture_output=True, text=True,
                                 check=True).stdout
        properties["Comments"] = re.search(r"^Comments: (.*)$", summary, re.M)[1]
        for name in ("ProductCode", "UpgradeCode", "ProductName", "ProductVersion", "Manufacturer"):
            properties[name]
    except (subprocess.CalledProcessError, ValueError, TypeError, KeyError) as error:
        raise Refused(f"{msi.name} is not an MSI whose codes, name and description msiinfo can read: {error}")
    return properties


def zip_member(archive, name):
    """The path of the file NAME inside the ZIP, as Windows writes paths."""
    try:
        with zipfile.ZipFile(archive) as opened:
            found = [path for path in opened.namelist() if path.rsplit("/", 1)[-1] == name]
    except (OSError, zipfile.BadZipFile) as error:
        raise Refused(f"{archive.name} cannot be read as a ZIP: {error}")
    if len(found) != 1 or "/" not in found[0]:
        raise Refused(f"{archive.name} holds {len(found)} files {name}, not one in its folder")
    return found[0].replace("/", "\\")


def installers(repo, manifest, kind):
    """The release's files of KIND (msi or zip): each with its path in
    REPO, its architecture by each manager, by platform order."""
    version, found = manifest["version"], {}
    for entry in manifest["files"]:
        if entry["kind"] != kind:
            continue
        if entry.get("platform") not in ARCHITECTURES:
            raise Refused(f"{entry['name']} is for {entry.get('platform', 'no platform')}, which the Windows managers' "
                          f"manifests cannot name (they know {', '.join(ARCHITECTURES)})")
        winget_name, scoop_name = ARCHITECTURES[entry["platform"]]
        if kind == "msi" and entry.get("architecture", winget_name) != winget_name:
            raise Refused(f"{entry['name']} is an MSI for {entry['architecture']}, not for its platform, "
                          f"{entry['platform']}")
        if entry["platform"] in found:
            raise Refused(f"release {version} has two {kind} files for {entry['platform']}: "
                          f"{found[entry['platform']]['name']} and {entry['name']}")
        path = repository.path_of(kind, entry["name"], version)
        found[entry["platform"]] = {"name": entry["name"], "path": repo / path, "relative": path,
                                    "sha256": entry["sha256"], "winget": winget_name, "scoop": scoop_name}
    return [found[platform] for platform in ARCHITECTURES if platform in found]


def release(repo, manifest):
    """What the manifests say of a release: its version, publisher, MSIs
    with their codes, and ZIPs with the paths of the exe and completion;
    None for a release with no MSI."""
    msis, archives = installers(repo, manifest, "msi"), installers(repo, manifest, "zip")
    if not msis:
        if archives:
            raise Refused(f"release {manifest['version']} has ZIPs and no MSI: winget's manifests need an MSI")
        return None
    for msi in msis:
        msi["properties"] = msi_properties(msi["path"])
        if msi["properties"]["ProductVersion"] != manifest["version"]:
            raise Refused(f"{msi['name']} is version {msi['properties']['ProductVersion']}, in release "
                          f"{manifest['version']}")
    for archive in archives:
        archive["exe"] = zip_member(archive["path"], f"{COMMAND}.exe")
        archive["completion"] = zip_member(archive["path"], f"{COMMAND}.ps1")
    return {"version": manifest["version"], "publisher": manifest["copyright_holder"],
            "properties": msis[0]["properties"], "msis": msis, "zips": archives}


def write_yaml(path, kind, fields):
    """A winget manifest: the schema header winget's tools write, then the
    fields in order."""
    header = f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json\n\n"
    body = yaml.safe_dump({**fields, "ManifestType": kind, "ManifestVersion": MANIFEST_VERSION},
                          sort_keys=False, allow_unicode=True, width=1000)
    path.write_text(header + body)


def winget(repo, base_url, r):
    """The three files of one version, in the community repository's
    folder for it."""
    p = r["properties"]
    folder = repo / "winget" / "manifests" / IDENTIFIER[0].lower() / Path(*IDENTIFIER.split(".")) / r["version"]
    folder.mkdir(parents=True, exist_ok=True)
    package = {"PackageIdentifier": IDENTIFIER, "PackageVersion": r["version"]}
    write_yaml(folder / f"{IDENTIFIER}.yaml", "version", {**package, "DefaultLocale": LOCALE})
    write_yaml(folder / f"{IDENTIFIER}.locale.{LOCALE}.yaml", "defaultLocale", {
        **package,
        "PackageLocale": LOCALE,
        "Publisher": r["publisher"],
        "PackageName": p["ProductName"],
        "PackageUrl": f"{base_url}/README.md",
        "License": LICENSE,
        "LicenseUrl": f"{base_url}/LICENSE",
        "ShortDescription": p["Comments"],
        "Moniker": COMMAND,
        "ReleaseNotesUrl": f"{base_url}/CHANGELOG.md",
    })
    # The MSI installs for the whole machine, so it needs administrator
    # rights; the ZIP's exe is a portable command under the user's profile,
    # which needs none (a portable installer takes no Scope). Apps and
    # Features lists each MSI as its own Property table registers it.
    msis = [{
        "Architecture": msi["winget"],
        "InstallerType": "wix",
        "Scope": "machine",
        "InstallerUrl": f"{base_url}/{msi['relative']}",
        "InstallerSha256": msi["sha256"].upper(),
        "ElevationRequirement": "elevationRequired",
        "ProductCode": msi["properties"]["ProductCode"].upper(),
        "UpgradeBehavior": "install",
        "AppsAndFeaturesEntries": [{
            "DisplayName": msi["properties"]["ProductName"],
            "Publisher": msi["properties"]["Manufacturer"],
            "ProductCode": msi["properties"]["ProductCode"].upper(),
            "UpgradeCode": msi["properties"]["UpgradeCode"].upper(),
        }],
    } for msi in r["msis"]]
    archives = [{
        "Architecture": archive["winget"],
        "InstallerType": "zip",
        "NestedInstallerType": "portable",
        "NestedInstallerFiles": [{"RelativeFilePath": archive["exe"], "PortableCommandAlias": COMMAND}],
        "InstallerUrl": f"{base_url}/{archive['relative']}",
        "InstallerSha256": archive["sha256"].upper(),
    } for archive in r["zips"]]
    write_yaml(folder / f"{IDENTIFIER}.installer.yaml", "installer",
               {**package, "Commands": [COMMAND], "Installers": msis + archives})


def scoop(repo, base_url, r):
    """Scoop's manifest of the ZIPs, one per architecture: the exe as a
    shim on PATH, and how Scoop's tools find the next version (this file's
    own version) and its address and hash (the release's SHA256SUMS
    beside it). Each ZIP holds the exe and completion at the same place
    under its top folder."""
    inside = {(archive["exe"].split("\\", 1)[1], archive["completion"].split("\\", 1)[1]) for archive in r["zips"]}
    if len(inside) != 1:
        raise Refused(f"the ZIPs of release {r['version']} hold {COMMAND}.exe or {COMMAND}.ps1 at different places: "
                      "Scoop's manifest names one")
    ((exe, completion),) = inside
    architecture, autoupdate = {}, {}
    for archive in r["zips"]:
        top = archive["exe"].split("\\", 1)[0]
        autoupdate_name = archive["name"].replace(r["version"], "$version")
        architecture[archive["scoop"]] = {"url": f"{base_url}/{archive['relative']}", "hash": archive["sha256"],
                                          "extract_dir": top}
        autoupdate[archive["scoop"]] = {
            "url": f"{base_url}/{repository.path_of('zip', autoupdate_name, '$version')}",
            "hash": {"url": f"$baseurl/{repository.SUMS}",
                     "regex": r"([a-fA-F0-9]{64})\s+" + autoupdate_name.replace(".", r"\.")},
            "extract_dir": top.replace(r["version"], "$version"),
        }
    manifest = {
        "version": r["version"],
        "description": r["properties"]["Comments"],
        "homepage": f"{base_url}/README.md",
        "license": {"identifier": LICENSE, "url": f"{base_url}/LICENSE"},
        "architecture": architecture,
        "bin": exe,
        # Scoop prints the notes after an install, with $dir the app's
        # folder (apps\idfield\current, which updates keep).
        "notes": ["Tab completion in PowerShell: add this line to your profile ($PROFILE):",
                  f". \"$dir\\{completion}\""],
        "checkver": {"url": f"{base_url}/scoop/{COMMAND}.json", "jsonpath": "$.version"},
        "autoupdate": {"architecture": autoupdate},
    }
    folder = repo / "scoop"
    folder.mkdir(exist_ok=True)
    (folder / f"{COMMAND}.json").write_text(json.dumps(manifest, indent=4) + "\n")


def write(base_url, repo):
    """winget's files of every release REPO holds with an MSI, and Scoop's
    manifest of the newest with ZIPs, from the release manifests REPO
    holds (checked before this is called)."""
    pattern = repository.path_of("manifest", repository.release_manifest_name("*"), "*")
    manifests = sorted((verify.read_manifest(path) for path in repo.glob(pattern)),
                       key=lambda manifest: Version(manifest["version"]))
    releases = [r for r in (release(repo, manifest) for manifest in manifests) if r]
    for r in releases:
        winget(repo, base_url, r)
    with_zips = [r for r in releases if r["zips"]]
    if with_zips:
        scoop(repo, base_url, with_zips[-1])
