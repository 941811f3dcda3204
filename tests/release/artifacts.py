"""What a release is made of and how each kind of artifact is opened: the
functions and tables the release checks share (their fixtures are in
conftest.py). Nothing here asserts; the tests do.
"""
import datetime
import functools
import hashlib
import http.server
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import threading
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The readers every suite and tool shares: the README's labelled blocks, a
# build's build-info, the release manifest.
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "pipeline")]
import build_info as pipeline_build_info  # noqa: E402 (found through the path above)
import manifest as release_manifest  # noqa: E402
import readme_blocks  # noqa: E402

# What an install holds, relative to its prefix: the install rules' result,
# each file's mode, or for a link its target.
UNIX_FILES = {
    "bin/idfield": 0o755,
    "share/man/man1/idfield.1": 0o644,
    "share/doc/idfield/README.md": 0o644,
    "share/doc/idfield/LICENSE": 0o644,
    "share/doc/idfield/THIRD-PARTY-NOTICES": 0o644,
    "share/bash-completion/completions/idfield": 0o644,
    "share/bash-completion/completions/idfield.exe": "idfield",
    "share/zsh/site-functions/_idfield": 0o644,
    "share/fish/vendor_completions.d/idfield.fish": 0o644,
}
# What the .deb holds under usr/: Debian's places, compressed documents.
DEB_FILES = {
    "bin/idfield": 0o755,
    "share/man/man1/idfield.1.gz": 0o644,
    "share/doc/idfield/README.md.gz": 0o644,
    "share/doc/idfield/THIRD-PARTY-NOTICES.gz": 0o644,
    "share/doc/idfield/copyright": 0o644,
    "share/doc/idfield/changelog.gz": 0o644,
    "share/bash-completion/completions/idfield": 0o644,
    "share/bash-completion/completions/idfield.exe": "idfield",
    "share/zsh/vendor-completions/_idfield": 0o644,
    "share/fish/vendor_completions.d/idfield.fish": 0o644,
    "share/lintian/overrides/idfield": 0o644,
}
# What the RPM holds under usr/: the install rules' files, the man page
# compressed, as Fedora and openSUSE ship it.
RPM_FILES = {**{k: v for k, v in UNIX_FILES.items() if not k.startswith("share/man/")},
             "share/man/man1/idfield.1.gz": 0o644}
# The ZIP's and the MSI's files; a ZIP records no modes: Windows has none.
WINDOWS_FILES = {"idfield.exe": None, "README.md": None, "LICENSE": None, "THIRD-PARTY-NOTICES": None,
                 "idfield.ps1": None}
# PowerShell's completion script, in the ZIP and the MSI beside the exe.
POWERSHELL_COMPLETION = "idfield.ps1"

# The packages whose code each kind of build links in, by Debian package
# name (a cross toolchain's packages carry the architecture in the name or
# after a colon): written here as expected, not read off the link map.
CROSS = r"(:[a-z0-9]+|-[a-z0-9]+-cross)?"
NOTICES = {
    "musl": {"musl": rf"musl-dev{CROSS}", "GCC's runtime": rf"libgcc-12-dev{CROSS}"},
    "glibc": {"glibc's start-up files": rf"libc6-dev{CROSS}", "GCC's runtime": rf"libgcc-12-dev{CROSS}"},
    "mingw-w64": {"mingw-w64": r"mingw-w64-x86-64-dev", "GCC's runtime": r"gcc-mingw-w64-x86-64-win32"},
}

# The MSI's UpgradeCode, the same in every version: Windows Installer
# knows an installed idfield by it, to replace it with a newer one. Written
# here, not read from pipeline/msi/idfield.wxs, so that a change there fails.
UPGRADE_CODE = "{72C4E7A2-D4AF-46B9-BE13-F9B8CD8D77BD}"

# The suite's cases that every shipped binary must pass as shipped:
# arguments, standard output, exit status (as a Linux process sees it).
CASES = [
    (["8086:1c3a", "vendor"], b"8086", 0),
    (["8086:1c3a", "device"], b"1c3a", 0),
    (["8086:1c3a", "model"], b"", 255),
    (["8086", "vendor"], b"", 1),
]


def run(*command, check=False, **options):
    return subprocess.run(command, capture_output=True, check=check, **options)


def targets():
    """The rows of pipeline/targets, each a dict by column name, as
    pipeline/target-table reads them."""
    table = str(ROOT / "pipeline" / "target-table")
    columns = run("bash", table, "--columns", text=True, check=True).stdout.split()
    rows = run("bash", table, *columns, text=True, check=True).stdout.splitlines()
    return [dict(zip(columns, row.split())) for row in rows]


def build_info(directory):
    """A build's description of itself (build/PRESET/build-info), the
    emulator as a list of words."""
    return pipeline_build_info.read(directory)


def next_version(version):
    """The next patch version: what the upgrade tests package the same files as."""
    return re.sub(r"[0-9]+$", lambda m: str(int(m[0]) + 1), version)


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
    release of that one file at VERSION, described by the manifest's start
    and add. Returns PATH."""
    folder = Path(path).parent
    release_manifest.start(folder, version, "none", "modified", release.epoch, release.openpgp_key,
                           release.authenticode)
    release_manifest.add(folder, kind, Path(path).name)
    done = run(str(ROOT / "pipeline" / "sign" / "run"), str(folder), kind, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"pipeline/sign/run {folder} {kind}: {done.stderr}")
    return path


# The kind of a release's file, by how its name ends.
KINDS_BY_SUFFIX = {".deb": "deb", ".rpm": "rpm", ".msi": "msi", ".zip": "zip", ".tar.gz": "tarball"}


def signed_release(folder, version, epoch, keys=None):
    """Makes FOLDER a release at VERSION of the files it holds, as a release
    made elsewhere is made one: described by the manifest's start and add,
    then finished by the pipeline's own stages, which sign its MSIs and
    RPMs, write SHA256SUMS and sign it, with the maintainer's keys in the
    environment (or the dict KEYS)."""
    folder = Path(folder)
    env = {**os.environ, **(keys or {})}
    fingerprint = next(iter(env.get("IDFIELD_GPG_KEY", "").split()), None)
    release_manifest.start(folder, version, "none", "modified", epoch, fingerprint,
                           bool(env.get("IDFIELD_AUTHENTICODE_PFX")))
    for name in sorted(p.name for p in folder.iterdir() if p.is_file()):
        release_manifest.add(folder, next(k for suffix, k in KINDS_BY_SUFFIX.items() if name.endswith(suffix)), name)
    for stage, *arguments in (("sign", "msi", "rpm"), ("checksums",), ("sign", "sums")):
        done = run(str(ROOT / "pipeline" / stage / "run"), str(folder), *arguments, text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"pipeline/{stage}/run {folder} {' '.join(arguments)}: {done.stderr}")


# The Debian architecture of the build machine, whose .deb it installs.
NATIVE_DEB = run("dpkg", "--print-architecture", text=True).stdout.strip()


def runs_here(artifact):
    """Whether the build machine installs the artifact and runs its binary
    as it is: the .deb of its own Debian architecture, or a tarball or RPM
    of a target that needs no emulator."""
    if artifact.kind == "deb":
        return artifact.row["deb"] == NATIVE_DEB
    return artifact.row["qemu"] == "-"


# The kinds of file that hold idfield's binary, and those SHA256SUMS lists.
BINARY_KINDS = {"tarball", "zip", "deb", "rpm", "msi"}
LISTED_KINDS = BINARY_KINDS | {"sbom"}


@dataclass(frozen=True)
class Artifact:
    """A file of the release: its kind (tarball, zip, deb, rpm, msi, sbom,
    sums, sums_signature, signing_key), the row of pipeline/targets it was built for (None for the SBOM and
    SHA256SUMS) and where it is."""
    kind: str
    path: Path
    row: dict = field(default=None, hash=False, compare=False)

    @property
    def name(self):
        return self.path.name

    def __str__(self):
        return self.name


def expected_artifacts(dist, version, signed):
    """Every file the release at VERSION in DIST must hold, whatever it
    holds: for each row of pipeline/targets its archive, and its .deb, RPM and
    MSI where the row names an architecture for one; the SBOM and
    SHA256SUMS; and, SIGNED with OpenPGP, SHA256SUMS.asc and the public
    key. The names are written here as users know them, not read from
    tools/dist."""
    dist = Path(dist)
    files = []
    for row in targets():
        kind = {"tar.gz": "tarball", "zip": "zip"}[row["archive"]]
        files.append(Artifact(kind, dist / f"idfield-{version}-{row['target']}.{row['archive']}", row))
        names = {"msi": f"idfield-{version}-{row['msi']}.msi", "deb": f"idfield_{version}_{row['deb']}.deb",
                 "rpm": f"idfield-{version}-1.{row['rpm']}.rpm"}
        files += [Artifact(kind, dist / name, row) for kind, name in names.items() if row[kind] != "-"]
    files += [Artifact("sbom", dist / f"idfield-{version}.spdx.json"), Artifact("sums", dist / "SHA256SUMS")]
    if signed:
        files += [Artifact("sums_signature", dist / "SHA256SUMS.asc"),
                  Artifact("signing_key", dist / "idfield-signing-key.asc")]
    return files


@dataclass
class Member:
    """An archive member as recorded: kind is file, folder or link; owner
    (uid, gid, user, group) and mode are None where the archive records none
    (ZIP)."""
    name: str
    kind: str
    mode: int
    owner: tuple
    mtime: float
    link: str = None


def deb_data(path):
    """The .deb's data archive, as a tarfile."""
    return tarfile.open(fileobj=io.BytesIO(run("dpkg-deb", "--fsys-tarfile", str(path), check=True).stdout))


def unpack(artifact, into):
    """Opens an archive as its user would: unpacks a tarball, ZIP or .deb's
    data into `into` and returns its members."""
    if artifact.kind == "zip":
        with zipfile.ZipFile(artifact.path) as archive:
            members = [Member(i.filename.rstrip("/"), "folder" if i.is_dir() else "file", None, None,
                              datetime.datetime(*i.date_time, tzinfo=datetime.timezone.utc).timestamp())
                       for i in archive.infolist()]
            archive.extractall(into)
        return members
    archive = deb_data(artifact.path) if artifact.kind == "deb" else tarfile.open(artifact.path, "r:gz")
    with archive:
        members = [Member(m.name.removeprefix("./").rstrip("/"),
                          "folder" if m.isdir() else "link" if m.issym() else "file",
                          m.mode, (m.uid, m.gid, m.uname or "root", m.gname or "root"), m.mtime, m.linkname or None)
                   for m in archive.getmembers()]
        if hasattr(tarfile, "tar_filter"):
            archive.extractall(into, filter="tar")
        else:
            archive.extractall(into)
    return [m for m in members if m.name not in ("", ".")]


def rpm_members(path):
    """An RPM's files as its header records them, as members. rpm runs with
    HOME in a scratch folder, where it leaves its database."""
    with tempfile.TemporaryDirectory() as home:
        files = run("rpm", "-qp", "--qf",
                    "[%{FILENAMES}\t%{FILEMODES:octal}\t%{FILEUSERNAME}\t%{FILEGROUPNAME}\t%{FILEMTIMES}\t"
                    "%{FILELINKTOS}\n]", str(path), text=True, env=rpm_env(home)).stdout
    members = []
    for line in files.splitlines():
        filename, mode, user, group, mtime, link = line.split("\t")
        mode = int(mode, 8)
        kind = "folder" if mode & 0o170000 == 0o040000 else "link" if link else "file"
        members.append(Member(filename.lstrip("/"), kind, mode & 0o7777,
                              (0 if user == "root" else user, 0 if group == "root" else group, user, group),
                              int(mtime), link or None))
    return members


def unpack_rpm(path, into):
    """The RPM's payload, unpacked into `into` (its files under usr/)."""
    payload = run("rpm2cpio", str(path), check=True).stdout
    run("cpio", "--extract", "--make-directories", "--quiet", "--no-absolute-filenames",
        input=payload, cwd=into, check=True)


def unpack_msi(path, into):
    """The files the MSI installs, as msiextract lays them out (its
    Program Files folder); returns the folder that holds idfield.exe."""
    run("msiextract", "--directory", str(into), str(path), check=True)
    (exe,) = Path(into).rglob("idfield.exe")
    return exe.parent


def rpm_env(home):
    """Debian's rpm keeps its database under HOME: each rpm command runs
    with HOME in a scratch folder, so no user's ~/.rpmmacros counts."""
    return {**os.environ, "HOME": str(home)}


# Debian's rpm keeps its database under the root's ~/.rpmdb, so every tool
# runs with the same HOME.
RPM_ENV = {**os.environ, "HOME": "/root"}
HOST_ARCH = run("rpm", "--eval", "%{_arch}", text=True).stdout.strip()


def scratch_root_command(root, arch, words, signed=False, trust_new_keys=False):
    """The README's command for an RPM tool (its words after sudo), with
    only the options a scratch root needs, and the environment it runs in:
    dnf and zypper take another architecture's package when told the root
    is of that architecture. dnf checks a signed local package's signature
    only when told to (localpkg_gpgcheck, off by default). curl writes
    what it fetches into /etc under the root. With TRUST_NEW_KEYS zypper
    answers yes where a person would be asked to trust a repository's new
    key, as dnf's -y does."""
    program, rest = words[0], words[1:]
    env = dict(RPM_ENV)
    if program == "dnf":
        scaffold = [f"--installroot={root}", "-y"] + ([f"--forcearch={arch}"] if arch != HOST_ARCH else [])
        scaffold += ["--setopt=localpkg_gpgcheck=True"] if signed else []
    elif program == "zypper":
        scaffold = ["--root", str(root), "--non-interactive"] + (["--gpg-auto-import-keys"] if trust_new_keys else [])
        if arch != HOST_ARCH:
            (root / "zypp.conf").write_text(f"[main]\narch = {arch}\n")
            env["ZYPP_CONF"] = str(root / "zypp.conf")
    elif program == "curl":
        # What it writes under /etc goes under the root, into a folder that a
        # real system has.
        rest = [f"{root}{word}" if word.startswith("/etc/") else word for word in rest]
        scaffold = []
        for word in rest:
            if word.startswith(f"{root}/etc/"):
                Path(word).parent.mkdir(parents=True, exist_ok=True)
    else:
        scaffold = ["--root", str(root)]
    return [program, *scaffold, *rest], env


def member_problems(members, top, files, stamp):
    """What is wrong with an archive's members: each must be under one top
    folder, owned by root (by number, and by name where the archive records
    one), dated `stamp`; the files must be exactly `files`, relative name to
    mode, to the target of a link, or to None where no mode is recorded."""
    problems = []
    outside = [m.name for m in members if m.name != top and not m.name.startswith(top + "/")]
    if outside:
        problems.append(f"members outside {top}/: {outside}")
    owners = {m.owner for m in members if m.owner is not None}
    if not owners <= {(0, 0, "root", "root")}:
        problems.append(f"owners other than root: {owners}")
    misdated = [f"{m.name} ({m.mtime})" for m in members if m.mtime != stamp]
    if misdated:
        more = f" and {len(misdated) - 5} more" if len(misdated) > 5 else ""
        problems.append(f"dated otherwise than {stamp} (SOURCE_DATE_EPOCH): {', '.join(misdated[:5])}{more}")
    found = {m.name.removeprefix(top + "/"): m.link if m.kind == "link" else m.mode
             for m in members if m.kind != "folder"}
    if found != files:
        problems.append(f"unexpected {sorted(set(found.items()) - set(files.items()))}, "
                        f"missing {sorted(set(files.items()) - set(found.items()))}")
    return problems


def case_failures(command, cwd=None):
    """The suite's cases the command (with its emulator in front) gets
    wrong, each described; none when it passes them all."""
    failures = []
    for args, out, status in CASES:
        result = run(*command, *args, cwd=cwd)
        if (result.stdout, result.returncode, result.stderr) != (out, status, b""):
            failures.append(f"idfield {' '.join(args)}: printed {result.stdout!r}, status {result.returncode}, "
                            f"stderr {result.stderr!r}; expected {out!r}, status {status}, no stderr")
    return failures


def notice_packages(text):
    """The Debian packages THIRD-PARTY-NOTICES gives notices for: package
    name to its section's text."""
    sections = re.split(r"^={78}\n(.*\(Debian package (\S+)\):.*)\n={78}\n\n", text, flags=re.M)
    return dict(zip(sections[2::3], sections[3::3]))


def notice_problems(text, c_library):
    """What is wrong with the notices of a build on this C library: each
    package expected to contribute code named once, no other package, and
    each package's copyright file, as installed here, whole."""
    packages = notice_packages(text)
    expected = NOTICES[c_library]
    problems = [f"{len(matching)} notices of {component}, not one: packages {sorted(packages)}"
                for component, pattern in expected.items()
                if len(matching := [p for p in packages if re.fullmatch(pattern, p)]) != 1]
    extra = [p for p in packages if not any(re.fullmatch(x, p) for x in expected.values())]
    if extra:
        problems.append(f"notices of packages that contribute no code: {extra}")
    for package, notice in packages.items():
        copyright_file = Path("/usr/share/doc") / package.split(":")[0] / "copyright"
        if not (copyright_file.is_file() and copyright_file.read_text() in notice):
            problems.append(f"{package}'s notice does not hold {copyright_file} whole")
    return problems


def hardening_row(row_name, binary, info):
    """check-hardening's row for the binary, its canary read off the build's
    unstripped executable (an ELF binary) or its link map (the exe); the
    row's status and what check-hardening said on stderr."""
    if Path(binary).suffix == ".exe":
        options = ["--map", info["link_map"]]
    else:
        options = ["--unstripped", info["executable"], "--objdump", info["objdump"]]
        if info["emulator"]:
            options += ["--emulator", *info["emulator"]]
    result = run("/usr/bin/python3", str(ROOT / "tests" / "release" / "check-hardening"),
                 f"`{row_name}`", str(binary), *options, text=True)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def hardening_table():
    """The rows of the hardening each shipped binary must have,
    tests/release/hardening.md (a table alone, which the docs show)."""
    return (ROOT / "tests" / "release" / "hardening.md").read_text().splitlines()


def files_holding(folder, text):
    """The files under folder, relative, whose bytes hold text."""
    needle = str(text).encode()
    return [str(p.relative_to(folder)) for p in Path(folder).rglob("*")
            if p.is_file() and not p.is_symlink() and needle in p.read_bytes()]


def readme_lines(name):
    """The lines of the README's block labelled NAME, as a user copies
    them (tests/readme_blocks.py)."""
    return readme_blocks.lines(name)


def readme_command(name, *start):
    """The words, after sudo, of the line in the README's block NAME that
    starts with START; None when there is none."""
    commands = [re.sub(r"^sudo ", "", line).split() for line in readme_lines(name)]
    return next((words for words in commands if tuple(words[:len(start)]) == start), None)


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


def root_is_a_mount_point():
    """Whether / is a mount point, as on any system booted; in a new system
    entered by chroot it is not, and unshare cannot make it private."""
    return any(line.split()[4] == "/" for line in Path("/proc/self/mountinfo").read_text().splitlines())


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def os_release():
    """This machine's distribution and release, as /etc/os-release names them."""
    fields = dict(line.partition("=")[::2] for line in Path("/etc/os-release").read_text().splitlines())
    return fields["ID"].strip('"'), fields["VERSION_ID"].strip('"')


def without_authenticode(exe, into):
    """A copy of a signed exe or MSI with its Authenticode signature taken
    out (osslsigncode remove-signature), in the folder into."""
    stripped = Path(into) / f"unsigned-{Path(exe).name}"
    run("osslsigncode", "remove-signature", "-in", str(exe), "-out", str(stripped), check=True)
    return stripped


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Serves the files quietly, noting each path asked for in the server's
    requested list, and always whole: If-Modified-Since is
    answered to the second, and a repository made again within the second
    of a client's last fetch would be taken for unchanged ("Hit" in apt),
    which a test that republishes at once meets under load."""

    def send_head(self):
        del self.headers["If-Modified-Since"]
        self.server.requested.append(self.path)
        return super().send_head()

    def log_message(self, *_):
        pass


class Repository:
    """A package repository in FOLDER, served on 127.0.0.1 at url until
    stop(); add(DIST) runs tools/repo on it."""

    def __init__(self, folder):
        self.folder = folder
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      functools.partial(Quiet, directory=str(folder)))
        self.server.requested = []
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def add(self, dist, keys=None, into=None):
        """tools/repo adding the release DIST (None: none, the repository
        made again), with the keys the environment names, or those of the
        dict KEYS (GNUPGHOME, IDFIELD_GPG_KEY); to the repository served, or
        to the folder INTO, a repository for the same address."""
        release = [str(dist)] if dist else []
        return run("bash", str(ROOT / "tools" / "repo"), self.url, str(into or self.folder), *release, text=True,
                   env={**os.environ, **(keys or {})})

    def as_user(self, *lines):
        """The README's lines as a user of this repository runs them: sudo
        gone, REPO_URL its address."""
        return [re.sub(r"\bsudo ", "", line).replace("REPO_URL", self.url) for line in lines]

    def stop(self):
        self.server.shutdown()
