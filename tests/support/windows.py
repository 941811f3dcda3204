"""Windows as the release checks see it under Wine and in the files: where
Windows keeps what an install changes, the registry as Wine's reg lists it,
an MSI's tables, the DLLs an exe imports, and an exe or MSI without its
Authenticode signature. Nothing here asserts; the tests do."""
import re
from pathlib import Path

from support.artifacts import run

# Where Windows keeps the system environment and the Apps list.
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
INSTALL_FOLDER = r"C:\Program Files\idfield"


def registry(wine, key):
    """The values under a registry key and its subkeys, as Wine's reg
    query /s lists them: {subkey: {name: value}}."""
    entries, current = {}, None
    for line in run(*wine, "reg", "query", key, "/s", text=True).stdout.splitlines():
        line = line.rstrip("\r")
        if line.startswith("HKEY_"):
            current = entries.setdefault(line, {})
        elif line.startswith("    ") and current is not None:
            fields = re.split(r" {4}", line.strip(), maxsplit=2)
            current[fields[0]] = fields[2] if len(fields) == 3 else ""
    return entries


def msi_table(path, table):
    """A table of the MSI as rows of columns (msiinfo export; the first
    three lines are the names, types and key of the columns)."""
    lines = run("msiinfo", "export", str(path), table, text=True, check=True).stdout.splitlines()
    return [line.split("\t") for line in lines[3:]]


def dll_imports(exe):
    import pefile

    return [entry.dll.decode() for entry in pefile.PE(str(exe)).DIRECTORY_ENTRY_IMPORT]




def without_authenticode(exe, into):
    """A copy of a signed exe or MSI with its Authenticode signature taken
    out (osslsigncode remove-signature), in the folder into."""
    stripped = Path(into) / f"unsigned-{Path(exe).name}"
    run("osslsigncode", "remove-signature", "-in", str(exe), "-out", str(stripped), check=True)
    return stripped
