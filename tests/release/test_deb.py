"""Each .deb: its fields, copyright and changelog (its members are in
test_members.py), lintian's verdict, and for the build machine's
architecture the README's dpkg commands in a brand-new Debian system.
Its binary is checked in test_binary.py."""
import os
import re

from support import artifacts
from support import releases
from support import version_numbers
from support.artifacts import ROOT, run


def test_fields(deb, release):
    """Package, Version, Architecture; Depends, computed from the binary,
    names the C library alone."""
    fields = run("dpkg-deb", "--field", str(deb.path), "Package", "Version", "Architecture", "Depends",
                 text=True).stdout
    expected = (rf"Package: idfield\nVersion: {re.escape(release.version)}\nArchitecture: {deb.row['deb']}\n"
                r"Depends: libc6 \(>= [0-9.]+\)\n")
    assert re.fullmatch(expected, fields), f"fields:\n{fields}expected to match:\n{expected}"


def test_copyright_states_the_licence(deb, opened):
    """The copyright file is in the machine-readable format and states
    idfield's licence as LICENSE does."""
    folder, _ = opened(deb)
    text = (folder / "usr/share/doc/idfield/copyright").read_text()
    assert text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), \
        "copyright is not in the machine-readable format: its first line is " + text.partition("\n")[0]
    licence = text.split("License: Expat\n", 1)[-1]
    licence = "\n".join("" if line == " ." else line[1:] for line in licence.splitlines())
    terms = (ROOT / "LICENSE").read_text()
    assert terms[terms.index("Permission"):].strip() == licence.strip(), "copyright does not hold LICENSE's terms"


def test_changelog_starts_at_the_version(deb, opened, release):
    folder, _ = opened(deb)
    changelog = run("zcat", str(folder / "usr/share/doc/idfield/changelog.gz"), text=True).stdout
    assert changelog.startswith(f"idfield ({release.version}) "), \
        f"changelog.gz starts with {changelog.partition(chr(10))[0]!r}, not release {release.version}"


def test_lintian_finds_no_error_or_warning(deb):
    lintian = run("lintian", "--fail-on", "error,warning", str(deb.path), text=True)
    report = lintian.stdout + lintian.stderr
    assert lintian.returncode == 0 and not re.search(r"^[EW]: ", report, re.M), report


def test_readme_install_upgrade_remove(native_deb, release, new_debian, readme_command):
    """The README's dpkg commands, chrooted into a brand-new Debian system:
    install the release and run it, upgrade to the same files at the next
    version, install the release again (dpkg downgrades), and remove it,
    which must leave no file of it."""
    install, remove = readme_command("deb-install", "dpkg", "-i"), readme_command("deb-install", "dpkg", "-r")
    root, in_system = new_debian.root, new_debian.run
    version, newer_version = release.version, version_numbers.next_version(release.version)
    newer = releases.newer_deb(native_deb.path, newer_version, root / "root")
    (root / "root" / native_deb.name).write_bytes(native_deb.path.read_bytes())

    def installed():
        query = in_system("dpkg-query", "-W", "-f", "${Version} ${db:Status-Status}", "idfield")
        return query.stdout if query.returncode == 0 else ""

    for package, label in ((native_deb.name, "installs it"), (newer.name, f"upgrades it to {newer.name}"),
                           (native_deb.name, f"over {newer_version} downgrades it")):
        words = [w.replace("idfield_VERSION_ARCH.deb", package) for w in install]
        result = in_system(*words)
        expected = package.split("_")[1]
        assert result.returncode == 0 and installed() == f"{expected} installed", \
            f"{' '.join(words)} {label}: status {result.returncode}, installed {installed()!r}, " \
            f"not idfield {expected} alone: {result.stderr[-400:]}"
        failures = artifacts.case_failures(["chroot", str(root), "/usr/bin/idfield"])
        assert not failures, f"after {' '.join(words)}:\n" + "\n".join(failures)
    result = in_system(*remove)
    # Its files and links, and its own folders: the shared ones stay.
    with artifacts.deb_data(native_deb.path) as data:
        owned = {m.name.removeprefix("./") for m in data.getmembers()
                 if not m.isdir() or m.name.rstrip("/").endswith("/idfield")}
    left = sorted(f for f in owned if f and os.path.lexists(root / f))
    assert result.returncode == 0 and installed() in ("", f"{version} not-installed") and not left, \
        f"{' '.join(remove)}: status {result.returncode}, installed {installed()!r}, left {left}: {result.stderr}"
