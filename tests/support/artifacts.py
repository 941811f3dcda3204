"""What a release is made of and how each kind of artifact is opened: the
functions and tables the release checks share. Their fixtures are in
conftest.py; newer releases and releases made of packages in releases.py;
Windows' registry and an MSI's tables in windows.py; the served package
repository in served.py. Nothing here asserts; the tests do.
"""
import datetime
import io
import os
import platform
import re
import tarfile
import tempfile
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

# The readers every suite and tool shares: the README's labelled blocks, a
# build's build-info, the build state.
from idfield_release import build_info as pipeline_build_info
from idfield_release import build_state
from idfield_release import readme as readme_blocks
from idfield_release import targets as target_table
from support import ROOT, run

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


def targets():
    """The rows of config/targets, each a dict by column name, as
    lib/target-table reads them."""
    return target_table.rows()


def build_info(directory):
    """A build's description of itself (build/PRESET/build-info), the
    emulator as a list of words."""
    return pipeline_build_info.read(directory)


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
LISTED_KINDS = BINARY_KINDS | {"image", "sbom", "layout", "manifest"}


@dataclass(frozen=True)
class Artifact:
    """A file of the release: its kind (tarball, zip, deb, rpm, msi, image,
    sbom, layout, manifest, sums, sums_signature, signing_key), the row of config/targets
    it was built for (None for the SBOM, the manifest and SHA256SUMS) and
    where it is."""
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
    holds: for each row of config/targets its archive, and its .deb, RPM and
    MSI where the row names an architecture for one; the SBOM, the
    release's own manifest and SHA256SUMS; and, SIGNED with OpenPGP, the
    in-toto layout, SHA256SUMS.asc and the public key. The names are written here as users know them, not read from
    tools/dist."""
    dist = Path(dist)
    files = []
    for row in targets():
        kind = {"tar.gz": "tarball", "zip": "zip"}[row["archive"]]
        files.append(Artifact(kind, dist / f"idfield-{version}-{row['target']}.{row['archive']}", row))
        names = {"msi": f"idfield-{version}-{row['msi']}.msi", "deb": f"idfield_{version}_{row['deb']}.deb",
                 "rpm": f"idfield-{version}-1.{row['rpm']}.rpm"}
        files += [Artifact(kind, dist / name, row) for kind, name in names.items() if row[kind] != "-"]
    files += [Artifact("image", dist / f"idfield-{version}-oci.tar"),
              Artifact("sbom", dist / f"idfield-{version}.spdx.json"),
              Artifact("manifest", dist / f"idfield-{version}-manifest.json"), Artifact("sums", dist / "SHA256SUMS")]
    if signed:
        files += [Artifact("layout", dist / f"idfield-{version}.layout"),
                  Artifact("sums_signature", dist / "SHA256SUMS.asc"),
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
    them (lib/idfield_release/readme.py)."""
    return readme_blocks.lines(name)


def readme_command(name, *start):
    """The words, after sudo, of the line in the README's block NAME that
    starts with START; None when there is none."""
    commands = [re.sub(r"^sudo ", "", line).split() for line in readme_lines(name)]
    return next((words for words in commands if tuple(words[:len(start)]) == start), None)


def root_is_a_mount_point():
    """Whether / is a mount point, as on any system booted; in a new system
    entered by chroot it is not, and unshare cannot make it private."""
    return any(line.split()[4] == "/" for line in Path("/proc/self/mountinfo").read_text().splitlines())


# A file's SHA-256, as the build state takes it.
sha256 = build_state.digest


def os_release():
    """This machine's distribution and release, as /etc/os-release names them."""
    fields = platform.freedesktop_os_release()
    return fields["ID"], fields["VERSION_ID"]
