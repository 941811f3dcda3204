"""The Windows package managers' manifests as their own tools judge them,
offline: winget's three files of a version, read as winget reads them,
against its schema and the rules its validate applies without a network;
Scoop's against its schema (support.schemas)."""
import re
from pathlib import PureWindowsPath

import yaml

from support.schemas import WINDOWS_MANAGERS

IDENTIFIER = "idfield.idfield"
# The three files of a version, by manifest type.
WINGET_FILES = {"version": f"{IDENTIFIER}.yaml", "defaultLocale": f"{IDENTIFIER}.locale.en-US.yaml",
                "installer": f"{IDENTIFIER}.installer.yaml"}
# The installer types that write an Apps entry and are known by a
# ProductCode, and the archive types, as winget's validation has them.
PRODUCT_CODE_TYPES = {"exe", "inno", "msi", "wix", "nullsoft", "burn"}
ARCHIVE_TYPES = {"zip"}
# MSI properties a manifest's switches may not set, as winget's validation
# blocks them: they would change what the package does.
BLOCKED_MSI_PROPERTIES = {"TRANSFORMS", "PATCH", "ACTION", "ADDLOCAL", "REMOVE", "REINSTALL", "REINSTALLMODE"}
# The schemas, as each manager's tools check against them.
SCOOP_SCHEMA = WINDOWS_MANAGERS / "scoop" / "schema.json"


def winget_schema(kind):
    """winget's schema of the manifest type KIND (a key of WINGET_FILES)."""
    return WINDOWS_MANAGERS / "winget-1.12.0" / f"manifest.{kind}.1.12.0.json"


def load_yaml(path):
    """A winget manifest as winget reads it against its schema: every
    scalar a string, so that a version or a date stays as written."""
    return yaml.load(path.read_text(), Loader=yaml.BaseLoader)


def offline_problems(manifests):
    """What winget's validate, with no network, would refuse in the three
    files of a version: files that disagree; installers that repeat a
    type, architecture, locale and scope; a URL with two hashes; fields a
    type does not take; an archive's nested files; blocked MSI switches."""
    problems = []
    for field in ("PackageIdentifier", "PackageVersion", "ManifestVersion"):
        values = {kind: m.get(field) for kind, m in manifests.items()}
        if len(set(values.values())) != 1:
            problems.append(f"{field} differs between the files: {values}")
    if manifests["version"].get("DefaultLocale") != manifests["defaultLocale"].get("PackageLocale"):
        problems.append("DefaultLocale is not the defaultLocale file's PackageLocale")
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)*", manifests["version"]["PackageVersion"]):
        problems.append(f"PackageVersion {manifests['version']['PackageVersion']} is not a version")
    if not manifests["defaultLocale"].get("License"):
        problems.append("License is missing")
    keys, hashes = set(), {}
    for installer in manifests["installer"]["Installers"]:
        kind = installer["InstallerType"]
        effective = installer.get("NestedInstallerType", kind) if kind in ARCHIVE_TYPES else kind
        key = (effective, installer.get("Architecture"), installer.get("InstallerLocale"), installer.get("Scope"))
        if key in keys:
            problems.append(f"DuplicateInstallerEntry: {key}")
        keys.add(key)
        if hashes.setdefault(installer["InstallerUrl"], installer["InstallerSha256"]) != installer["InstallerSha256"]:
            problems.append(f"InstallerSha256: two hashes for {installer['InstallerUrl']}")
        if effective not in PRODUCT_CODE_TYPES:
            problems += [f"{field} on a {effective} installer" for field in ("ProductCode", "AppsAndFeaturesEntries")
                         if field in installer]
        if effective == "portable" and "Scope" in installer:
            problems.append("Scope on a portable installer")
        if kind in ARCHIVE_TYPES:
            nested = installer.get("NestedInstallerFiles", [])
            if not installer.get("NestedInstallerType") or not nested:
                problems.append("NestedInstallerType or NestedInstallerFiles missing")
            if effective != "portable" and len(nested) != 1:
                problems.append("NestedInstallerFiles: more than one for a non-portable type")
            for file in nested:
                path = PureWindowsPath(file.get("RelativeFilePath", ""))
                if not path.parts or path.is_absolute() or path.anchor or ".." in path.parts:
                    problems.append(f"RelativeFilePath {path} escapes the archive")
                if effective == "portable" and path.suffix.lower() != ".exe":
                    problems.append(f"RelativeFilePath {path}: a portable file must be an .exe")
                if re.search(r"[\\/]|\.\.", file.get("PortableCommandAlias", "")):
                    problems.append(f"PortableCommandAlias {file['PortableCommandAlias']} escapes its folder")
        for switch, value in installer.get("InstallerSwitches", {}).items():
            blocked = {word.split("=")[0].upper() for word in value.split()} & BLOCKED_MSI_PROPERTIES
            if effective in ("msi", "wix") and blocked:
                problems.append(f"InstallerSwitches.{switch} sets {blocked}")
    return problems
