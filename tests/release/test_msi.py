"""The Windows Installer package: what its tables say that Wine's msiexec
does not enforce, and its life under Wine's msiexec in a new prefix."""
import pytest

from support import artifacts
from support import releases
from support import version_numbers
from support.artifacts import ROOT, UPGRADE_CODE, run
from support.windows import ENVIRONMENT_KEY, INSTALL_FOLDER, UNINSTALL_KEY, msi_table, registry


def test_template_is_64_bit(msi):
    summary = run("msiinfo", "suminfo", str(msi.path), text=True).stdout.splitlines()
    assert f"Template: {msi.row['msi']};1033" in summary, f"not a 64-bit package: {summary}"


def test_properties(msi, release):
    """The version, per-machine, no Modify or Repair, the UpgradeCode that
    never changes."""
    properties = dict(msi_table(msi.path, "Property"))
    found = {k: properties.get(k) for k in ("ProductVersion", "ALLUSERS", "ARPNOMODIFY", "ARPNOREPAIR")}
    assert found == {"ProductVersion": release.version, "ALLUSERS": "1", "ARPNOMODIFY": "1", "ARPNOREPAIR": "1"}, \
        str(properties)
    assert properties.get("UpgradeCode", "").upper() == UPGRADE_CODE, \
        f"UpgradeCode {properties.get('UpgradeCode')}, not {UPGRADE_CODE}, which every version has had"


def test_installs_64_bit_into_program_files(msi):
    components = msi_table(msi.path, "Component")
    assert components and all(int(c[3]) & 256 for c in components), f"a component is not 64-bit: {components}"
    directories = {d[0]: d[1:] for d in msi_table(msi.path, "Directory")}
    assert directories.get("INSTALLDIR") == ["ProgramFiles64Folder", "idfield"], str(directories)


def test_replaces_older_versions_and_refuses_over_newer(msi, release):
    upgrades = sorted((u[0].upper(), u[1], u[2], u[6]) for u in msi_table(msi.path, "Upgrade"))
    assert upgrades == [(UPGRADE_CODE, "", release.version, "WIX_UPGRADE_DETECTED"),
                        (UPGRADE_CODE, release.version, "", "WIX_DOWNGRADE_DETECTED")], f"upgrade rows {upgrades}"
    conditions = [c[0] for c in msi_table(msi.path, "LaunchCondition")]
    assert conditions == ["NOT WIX_DOWNGRADE_DETECTED"], f"launch conditions {conditions}"


def test_path_entry_written_and_removed(msi):
    """Its folder appended to the system PATH on install, removed on
    uninstall, by the actions that must be sequenced for it."""
    environment = [e[1:3] for e in msi_table(msi.path, "Environment")]
    assert environment == [["=-*PATH", "[~];[INSTALLDIR]"]], f"Environment rows {environment}"
    sequence = {a[0] for a in msi_table(msi.path, "InstallExecuteSequence")}
    missing = {"WriteEnvironmentStrings", "RemoveEnvironmentStrings"} - sequence
    assert not missing, f"not sequenced: {missing}"


@pytest.fixture
def newer(msi, opened, release, windows_build, tmp_path):
    """The same files at the next patch version, by pipeline/msi/package and
    signed as the release is, as a user upgrading would get them."""
    version = version_numbers.next_version(release.version)
    (tmp_path / "newer").mkdir()
    newer = releases.newer_msi(opened(msi)[0], msi, version, release.epoch, ROOT / "build" / windows_build,
                               tmp_path / "newer")
    return releases.signed_as(release, newer, "msi", version)


def test_msiexec_install_upgrade_uninstall(msi, newer, release, build_info, windows_build, found_in, new_wine,
                                           tmp_path):
    """Under Wine's msiexec, in a new prefix, by the README's msiexec lines:
    a silent install of the exe it holds (test_binary.py: the tested one)
    into Program Files, on the system PATH for a new cmd in another folder,
    listed under Apps; the upgrade to the next version; the older package
    refused over it; the uninstall, which leaves nothing."""
    wine, prefix = new_wine
    info = build_info(windows_build)
    packaged = found_in(msi).binary.read_bytes()
    newer_version = version_numbers.next_version(release.version)
    folder = prefix / "drive_c" / "Program Files" / "idfield"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    # The README's msiexec lines, by their switch, with the package's file.
    readme = {line.split()[1]: line.split() for line in artifacts.readme_lines("msiexec")}

    def msiexec(switch, package):
        words = [str(package) if word.endswith(".msi") else word for word in readme[switch]]
        return run(*wine, *words, cwd=elsewhere).returncode

    def path_entries():
        values = registry(wine, ENVIRONMENT_KEY).get(ENVIRONMENT_KEY.replace("HKLM", "HKEY_LOCAL_MACHINE"), {})
        return [p for p in values.get("PATH", "").split(";") if p.rstrip("\\").lower() == INSTALL_FOLDER.lower()]

    def apps_entries():
        return [v for v in registry(wine, UNINSTALL_KEY).values() if v.get("DisplayName") == "idfield"]

    assert msiexec("/i", msi.path) == 0, f"{' '.join(readme['/i'])} with {msi.name} failed"
    installed = sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []
    assert installed == sorted(artifacts.WINDOWS_FILES), f"{INSTALL_FOLDER} holds {installed}"
    assert (folder / "idfield.exe").read_bytes() == packaged, "the installed idfield.exe is not the one the MSI holds"
    assert len(path_entries()) == 1, f"the system PATH does not name {INSTALL_FOLDER} once: " \
                                     f"{registry(wine, ENVIRONMENT_KEY)}"
    # A new cmd, in another folder, finds idfield on PATH.
    failures = artifacts.case_failures([*wine, "cmd", "/c", "idfield"], cwd=elsewhere)
    assert not failures, "cmd /c:\n" + "\n".join(failures)
    errorlevel = run(*wine, "cmd", "/v:on", "/c", "idfield 8086:1c3a model & echo !ERRORLEVEL!", cwd=elsewhere)
    assert errorlevel.stdout == b"-1\r\n", \
        f"cmd's ERRORLEVEL after an unknown keyword is {errorlevel.stdout!r}, not -1: {errorlevel.stderr!r}"
    apps = apps_entries()
    assert len(apps) == 1 and apps[0].get("DisplayVersion") == release.version \
        and apps[0].get("Publisher") == info["copyright_holder"] and apps[0].get("NoModify") == "0x1" \
        and apps[0].get("NoRepair") == "0x1", \
        f"Apps does not list idfield {release.version}, publisher {info['copyright_holder']}, " \
        f"no Modify or Repair: {apps}"

    assert msiexec("/i", newer) == 0, f"{newer.name} does not install over it"
    apps = apps_entries()
    assert [a.get("DisplayVersion") for a in apps] == [newer_version], \
        f"after the upgrade Apps lists {apps}, not idfield {newer_version} alone"
    assert len(path_entries()) == 1, f"after the upgrade the system PATH does not name {INSTALL_FOLDER} once"
    # ERROR_INSTALL_FAILURE, 1603; a process status on Linux holds its low eight bits.
    refused = msiexec("/i", msi.path)
    assert refused == 1603 & 0xFF, f"over {newer.name}: status {refused}, not 1603 (67 as Wine passes it on)"
    apps = apps_entries()
    assert [a.get("DisplayVersion") for a in apps] == [newer_version] \
        and (folder / "idfield.exe").read_bytes() == packaged, f"the refused install changed something: {apps}"

    assert msiexec("/x", newer) == 0, f"{' '.join(readme['/x'])} with {newer.name} failed"
    left = [str(p) for p in folder.rglob("*")] if folder.exists() else []
    assert not folder.exists(), f"uninstalling leaves {INSTALL_FOLDER}: {left}"
    assert not path_entries(), f"uninstalling leaves a PATH entry: {registry(wine, ENVIRONMENT_KEY)}"
    assert not apps_entries(), f"uninstalling leaves an Apps entry: {apps_entries()}"
