"""install.sh, the installer for any Linux that tools/repo publishes, run
from a repository tools/repo made of the signed release, published on
127.0.0.1, by the README's lines, as an unprivileged user (nobody) with a
new HOME and nothing else set but PATH: under dash, busybox sh with only
busybox's applets, mksh and bash --posix, with curl or with wget alone.

It must install idfield into ~/.local/bin, where it passes the cases;
uninstall leaving HOME as it was; refuse an altered tarball, and one whose
SHA256SUMS line was changed to match (a bad signature), installing
nothing; work with /tmp mounted noexec; pick the tarball for each machine
(uname -m and the shell's ELF class faked, the binary run under qemu-user)
and refuse, before downloading anything, a machine it has no build for.
With gpgv and no sqv, and with sqv and no gpgv, from a repository whose
keyring holds revoked keys, an expired one and one with signing subkeys
beside the living one (dead_keys.py): give each signature of the table
(openpgp_keys.SIGNATURES, TOGETHER) one verdict, refusing all but the
living primary key's, changing nothing; refuse an old copy of
the repository, or a linux/latest set back; upgrade to the next release,
go back only when --version asks, and come forward again. No file of its
own is left in the temporary folder after any run.
"""
import re
import shutil
import tarfile
import tempfile
from pathlib import Path

import pytest

from support import artifacts
from support.artifacts import run
from support.installs import installed_problems, readme_line
from support.nobody import SYSTEM_PATH
from support.openpgp_keys import REFUSALS
from support.served import Repository

# The shells the README's lines run under: the shell that runs the line,
# what the line's "| sh" becomes, how the script is fetched ("curl" as the
# README writes it, or "wget"), and the PATH (None: the system's).
SHELLS = {
    "dash": ("dash", "sh", "curl", None),
    "busybox-sh": ("sh", "sh", "wget", "busybox"),
    "mksh": ("dash", "mksh", "curl", None),
    "bash-posix": ("dash", "bash --posix", "curl", None),
    "wget-only": ("dash", "sh", "wget", "no-curl"),
}


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    """Folders of commands for PATH, readable by nobody: busybox's applets
    alone, and without sha256sum; the system's commands but curl, but gpgv
    (sqv checks the signature), and but sqv (gpgv does)."""
    base = Path(tempfile.mkdtemp(prefix="idfield-install-paths-", dir="/var/tmp"))
    base.chmod(0o755)
    applets = run("busybox", "--list", text=True, check=True).stdout.split()
    made = {}
    for name, leave_out in (("busybox", None), ("busybox-no-sha256sum", "sha256sum")):
        made[name] = base / name
        made[name].mkdir()
        for applet in applets:
            if applet != leave_out:
                (made[name] / applet).symlink_to("/bin/busybox")
    for name, leave_out in (("no-curl", "curl"), ("no-gpgv", "gpgv"), ("no-sqv", "sqv")):
        made[name] = base / name
        made[name].mkdir()
        for program in Path("/usr/bin").iterdir():
            if program.name != leave_out:
                (made[name] / program.name).symlink_to(program)
    yield made, base
    shutil.rmtree(base)


def fake_machine(folder, machine, system="Linux", elf_class=None):
    """A folder of commands that fake uname -m and -s, and the ELF class od
    reads off the running shell (01: 32-bit, 02: 64-bit)."""
    folder.mkdir(mode=0o755)
    (folder / "uname").write_text(f'#!/bin/sh\ncase $1 in -m) echo {machine} ;; -s) echo {system} ;; '
                                  f'*) exec /usr/bin/uname "$@" ;; esac\n')
    if elf_class:
        (folder / "od").write_text(f"#!/bin/sh\necho ' {elf_class}'\n")
    for script in folder.iterdir():
        script.chmod(0o755)
    return folder


@pytest.mark.parametrize("shell", SHELLS)
def test_readme_lines_install_and_uninstall(shell, published, paths, user):
    """The README's install line installs idfield into ~/.local/bin, with
    its man page and completion under ~/.local/share, and says ~/.local/bin
    is not on PATH; run again it says it is up to date; the uninstall line
    then leaves HOME holding exactly what it held before."""
    runner, pipe_to, fetch, path_name = SHELLS[shell]
    path = str(paths[0][path_name]) if path_name else SYSTEM_PATH
    before = user.files()
    line = readme_line("install-sh", published.url, pipe_to, fetch)
    installed = user.run(runner, line, path)
    assert installed.returncode == 0, f"{line}: status {installed.returncode}: {installed.stderr}"
    problems = installed_problems(user)
    assert not problems, f"after {line}:\n" + "\n".join(problems)
    files = user.files()
    for wanted in (".local/share/man/man1/idfield.1", ".local/share/bash-completion/completions/idfield"):
        assert wanted in files, f"{line} did not install {wanted}"
    assert 'export PATH="' in installed.stderr and not installed.stdout, \
        f"{line} did not say which line puts ~/.local/bin on PATH: {installed.stderr}"
    assert user.left_in_tmp() == [], f"{line} left {user.left_in_tmp()} in TMPDIR"
    again = user.run(runner, line, path)
    assert again.returncode == 0 and "up to date" in again.stderr, \
        f"{line} again: status {again.returncode}: {again.stderr}"
    uninstall = readme_line("install-sh-uninstall", published.url, pipe_to, fetch)
    removed = user.run(runner, uninstall, path)
    assert removed.returncode == 0, f"{uninstall}: status {removed.returncode}: {removed.stderr}"
    after = user.files()
    assert after == before, f"{uninstall} left HOME with {sorted(set(after) ^ set(before))} changed"
    leftover = sorted(str(p.relative_to(user.home)) for p in user.home.rglob("*"))
    assert leftover == [".profile"], f"{uninstall} left {leftover} in HOME"


def altered_tarball(repository, native_tarball, release):
    """The repository's copy of the build machine's tarball, one byte in
    its middle changed."""
    path = repository.folder / "linux" / release.version / native_tarball.name
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.chmod(0o644)
    path.write_bytes(bytes(data))
    return path


# Each fault, and the PATH it meets: the system's (gpgv checks the
# signature), or one without gpgv (sqv does).
FAULTS = {
    "altered-tarball": None,
    "altered-tarball-and-sums": None,
    "altered-tarball-and-sums-sqv": "no-gpgv",
}


@pytest.mark.parametrize("fault", FAULTS)
def test_refuses_an_altered_tarball(fault, release, openpgp_key, native_tarball, paths, user, tmp_path):
    """An altered tarball is refused by its checksum; with SHA256SUMS
    changed to match it, by the signature, checked with gpgv or, without
    it, sqv. Either way the status is 1, and nothing is installed or left
    behind."""
    repository = Repository(tmp_path / "repo")
    try:
        assert repository.add(release.dist).returncode == 0
        path = altered_tarball(repository, native_tarball, release)
        if "and-sums" in fault:
            sums = path.parent / "SHA256SUMS"
            sums.chmod(0o644)
            sums.write_text(re.sub(rf"^[0-9a-f]{{64}}(  {re.escape(path.name)})$",
                                   lambda m: artifacts.sha256(path) + m[1], sums.read_text(), flags=re.M))
        before = user.files()
        line = readme_line("install-sh", repository.url)
        path_name = FAULTS[fault]
        result = user.run("dash", line, str(paths[0][path_name]) if path_name else SYSTEM_PATH)
        said = {"altered-tarball": "SHA256SUMS says", "altered-tarball-and-sums": "(gpgv)",
                "altered-tarball-and-sums-sqv": "(sqv)"}[fault]
        assert result.returncode == 1 and said in result.stderr, \
            f"{line} with {fault}: status {result.returncode}: {result.stderr}"
        assert user.files() == before and user.left_in_tmp() == [], \
            f"{line} with {fault} changed HOME or left {user.left_in_tmp()} in TMPDIR"
    finally:
        repository.stop()


def test_installs_with_tmp_noexec(published, user):
    """In a mount namespace of its own whose /tmp is mounted noexec, with
    TMPDIR unset: it installs, and leaves /tmp empty."""
    line = readme_line("install-sh", published.url)
    script = f"{line} && ls -A /tmp"
    # Private, unless / is no mount point (a chroot), which unshare cannot
    # make private; the namespace's mounts go with it either way.
    propagation = "private" if artifacts.root_is_a_mount_point() else "unchanged"
    result = user.run("dash", script, tmpdir=False, around=[
        "unshare", "--mount", "--propagation", propagation, "--", "sh", "-c",
        'mount -t tmpfs -o noexec,nosuid,mode=1777 tmpfs /tmp && exec "$@"', "noexec-tmp"])
    assert result.returncode == 0, f"{line} with /tmp noexec: status {result.returncode}: {result.stderr}"
    assert result.stdout == "", f"{line} left {result.stdout.split()} in /tmp"
    problems = installed_problems(user)
    assert not problems, "\n".join(problems)


def machines():
    """Each machine the target table's uname column names, as uname -m
    (and the shell's ELF class, 01 or 02, where the userland's bits decide)
    give it: the target whose tarball it installs."""
    found = {}
    for row in artifacts.targets():
        for machine in row["uname"].split(",") if row["uname"] != "-" else []:
            uname_m, _, bits = machine.partition("/")
            name = f"{uname_m}-{bits}-bit-userland" if bits else uname_m
            found[name] = (uname_m, {"32": "01", "64": "02"}.get(bits), row["target"])
    return found


MACHINES = machines()


@pytest.mark.parametrize("machine", MACHINES)
def test_picks_the_machines_tarball(machine, published, release, user):
    """With uname -m (and the ELF class of the shell) faked, it installs
    that target's binary, which passes the cases under its qemu-user."""
    uname_m, elf_class, target = MACHINES[machine]
    fakes = fake_machine(user.base / "fakes", uname_m, elf_class=elf_class)
    line = readme_line("install-sh", published.url)
    result = user.run("dash", line, f"{fakes}:{SYSTEM_PATH}")
    assert result.returncode == 0 and f"for {target}" in result.stderr, \
        f"{line} on {machine}: status {result.returncode}: {result.stderr}"
    (row,) = [r for r in artifacts.targets() if r["target"] == target]
    emulator = [] if row["qemu"] == "-" else [row["qemu"]]
    installed = user.home / ".local/bin/idfield"
    (tarball,) = [a for a in release.of_kind("tarball") if a.row["target"] == target]
    with tarfile.open(tarball.path) as archive:
        shipped = archive.extractfile(f"{tarball.name.removesuffix('.tar.gz')}/bin/idfield").read()
    assert installed.read_bytes() == shipped, f"{installed} is not {tarball.name}'s binary"
    problems = installed_problems(user, emulator)
    assert not problems, "\n".join(problems)


# What it must refuse, as uname -m and -s give it.
REFUSED = {
    "i686": ("i686", "Linux"),
    "armv6l": ("armv6l", "Linux"),
    "s390x": ("s390x", "Linux"),
    "ppc64": ("ppc64", "Linux"),
    "freebsd": ("amd64", "FreeBSD"),
}


@pytest.mark.parametrize("machine", REFUSED)
def test_refuses_a_machine_without_a_build(machine, published, user):
    """Status 3, naming what it found, with nothing downloaded (but the
    script) and nothing installed."""
    uname_m, system = REFUSED[machine]
    fakes = fake_machine(user.base / "fakes", uname_m, system)
    before = user.files()
    line = readme_line("install-sh", published.url)
    asked = len(published.server.requested)
    result = user.run("dash", line, f"{fakes}:{SYSTEM_PATH}")
    named = system if system != "Linux" else uname_m
    assert result.returncode == 3 and named in result.stderr, \
        f"{line} on {machine}: status {result.returncode}: {result.stderr}"
    fetched = [p for p in published.server.requested[asked:] if p != "/install.sh"]
    assert not fetched, f"{line} on {machine} downloaded {fetched}"
    assert user.files() == before and user.left_in_tmp() == [], f"{line} on {machine} changed HOME"


# The PATH each verifier checks on: the system's without the other one.
VERIFIER_PATHS = {"gpgv": "no-sqv", "sqv": "no-gpgv"}
@pytest.mark.parametrize("verifier", VERIFIER_PATHS)
@pytest.mark.parametrize("signature", REFUSALS)
def test_judges_the_signature_table(signature, verifier, dead_keys_repository, paths, user, tmp_path):
    """The release that the living key signed installs, though another key
    of the repository has expired since it was published; a next release
    with each signature of the table (openpgp_keys.SIGNATURES, TOGETHER)
    is then installed when the living primary key alone signed it, and
    otherwise refused, status 1, naming why and the verifier: a revoked, an
    expired or an unknown key, dated now or before the revocation or
    expiry, a subkey, SHA-1, a date tomorrow, a second signature. HOME is
    then as it was (binary, man page, receipt, every file) and TMPDIR is
    empty."""
    scenario = dead_keys_repository
    path = str(paths[0][VERIFIER_PATHS[verifier]])
    scenario.serve(tmp_path, scenario.versions[0])
    line = readme_line("install-sh", scenario.url)
    first = user.run("dash", line, path)
    assert first.returncode == 0 and f"({verifier}:" in first.stderr, \
        f"{line} of a release by the living key, with {verifier}: status {first.returncode}: {first.stderr}"
    before = user.files()
    scenario.serve(tmp_path, scenario.versions[0], signature=signature)
    result = user.run("dash", line, path)
    refusal = REFUSALS[signature]
    if refusal is None:
        assert result.returncode == 0 and f"replaced by {scenario.versions[2]} in" in result.stderr, \
            f"{line} of a release {signature}, with {verifier}: status {result.returncode}: {result.stderr}"
        return
    assert result.returncode == 1 and refusal in result.stderr and f"({verifier})" in result.stderr, \
        f"{line} of a release {signature}, with {verifier}: status {result.returncode}, not a refusal " \
        f"naming a {refusal}: {result.stderr}"
    assert user.files() == before and user.left_in_tmp() == [], \
        f"{line} refusing a release {signature} changed HOME or left {user.left_in_tmp()} in TMPDIR"


@pytest.mark.parametrize("verifier", VERIFIER_PATHS)
@pytest.mark.parametrize("back", ["older-snapshot", "latest-set-back"])
def test_refuses_to_go_back(back, verifier, dead_keys_repository, paths, user, tmp_path):
    """With the second release installed, a repository served as it was
    before that release (an old copy, every file validly signed), or one
    whose linux/latest alone names the first again, is refused, status 1,
    saying the newest is older than the one installed, and HOME is as it
    was."""
    scenario = dead_keys_repository
    first, second = scenario.versions[:2]
    path = str(paths[0][VERIFIER_PATHS[verifier]])
    scenario.serve(tmp_path, second)
    line = readme_line("install-sh", scenario.url)
    installed = user.run("dash", line, path)
    assert installed.returncode == 0 and f"idfield {second} installed" in installed.stderr, \
        f"{line}: status {installed.returncode}: {installed.stderr}"
    before = user.files()
    if back == "older-snapshot":
        scenario.serve(tmp_path, first)
    else:
        scenario.serve(tmp_path, second, latest=first)
    result = user.run("dash", line, path)
    assert result.returncode == 1 and f"{first}" in result.stderr and "older than" in result.stderr, \
        f"{line} from a repository whose newest is {first}, {second} installed ({back}, {verifier}): status " \
        f"{result.returncode}: {result.stderr}"
    assert user.files() == before and user.left_in_tmp() == [], f"{line} ({back}) changed HOME"


@pytest.mark.parametrize("verifier", VERIFIER_PATHS)
def test_upgrades_and_goes_back_only_when_asked(verifier, dead_keys_repository, paths, user, tmp_path):
    """Installed from the repository with the first release, run again once
    tools/repo has added the second: the second is installed, the receipt
    names it, and HOME holds the same files. --version gives the first
    back; run again without it, the second returns; once more, it is up to
    date; the uninstall line then leaves HOME as before the first install."""
    scenario = dead_keys_repository
    first, second = scenario.versions[:2]
    path = str(paths[0][VERIFIER_PATHS[verifier]])
    before = user.files()
    scenario.serve(tmp_path, first)
    line = readme_line("install-sh", scenario.url)
    told = line.replace("| sh", f"| sh -s -- --version {first}")
    installed = user.run("dash", line, path)
    assert installed.returncode == 0, f"{line}: status {installed.returncode}: {installed.stderr}"
    files = set(user.files())
    scenario.serve(tmp_path, second)
    for command, said in ((line, f"idfield {first} replaced by {second}"),
                          (told, f"idfield {second} replaced by {first}"),
                          (line, f"idfield {first} replaced by {second}"),
                          (line, "up to date")):
        result = user.run("dash", command, path)
        assert result.returncode == 0 and said in result.stderr, \
            f"{command} ({verifier}): status {result.returncode}, not \"{said}\": {result.stderr}"
        assert set(user.files()) == files, f"{command} changed which files HOME holds"
    receipt = (user.home / ".local/share/idfield-install/receipt").read_text()
    assert receipt.startswith(f"version {second}\n"), f"the receipt says {receipt.splitlines()[0]}"
    problems = installed_problems(user)
    assert not problems, "\n".join(problems)
    uninstall = readme_line("install-sh-uninstall", scenario.url)
    removed = user.run("dash", uninstall, path)
    assert removed.returncode == 0 and user.files() == before, \
        f"{uninstall}: status {removed.returncode}, HOME changed: {removed.stderr}"


def test_published_script_is_posix(published, tmp_path):
    """The script as published, keys and address written in: shellcheck
    as sh, and checkbashisms, find nothing."""
    script = tmp_path / "install.sh"
    script.write_bytes((published.folder / "install.sh").read_bytes())
    assert not re.search(r"@[A-Z_]+@|\{\{|\{%", script.read_text()), "install.sh holds a marker left unfilled"
    for command in (["shellcheck", "--shell=sh", str(script)], ["checkbashisms", str(script)]):
        result = run(*command, text=True)
        assert result.returncode == 0, f"{' '.join(command)}: {result.stdout}{result.stderr}"


def test_without_a_checksum_tool(published, paths, user):
    """With busybox's applets but sha256sum, and no shasum: status 4,
    nothing installed; with --no-checksum it installs, saying so."""
    path = str(paths[0]["busybox-no-sha256sum"])
    line = readme_line("install-sh", published.url, fetch="wget")
    before = user.files()
    refused = user.run("sh", line, path)
    assert refused.returncode == 4 and "--no-checksum" in refused.stderr and user.files() == before, \
        f"{line} without sha256sum: status {refused.returncode}: {refused.stderr}"
    told = line.replace("| sh", "| sh -s -- --no-checksum")
    installed = user.run("sh", told, path)
    assert installed.returncode == 0 and "is not checked" in installed.stderr, \
        f"{told}: status {installed.returncode}: {installed.stderr}"
    problems = installed_problems(user)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("where", ["prefix", "xdg"])
def test_installs_where_told(where, published, user):
    """--prefix DIR installs into DIR/bin and DIR/share; without it,
    $XDG_BIN_HOME and $XDG_DATA_HOME are honoured. --uninstall with the
    same setting removes it all."""
    target = user.home / "elsewhere"
    line = readme_line("install-sh", published.url)
    if where == "prefix":
        line = line.replace("| sh", f"| sh -s -- --prefix {target}")
        bin_dir, share_dir = target / "bin", target / "share"
    else:
        line = f"XDG_BIN_HOME={target}/bin XDG_DATA_HOME={target}/data; export XDG_BIN_HOME XDG_DATA_HOME; {line}"
        bin_dir, share_dir = target / "bin", target / "data"
    before = user.files()
    result = user.run("dash", line)
    assert result.returncode == 0 and (bin_dir / "idfield").is_file() and \
        (share_dir / "man/man1/idfield.1").is_file(), f"{line}: status {result.returncode}: {result.stderr}"
    assert not (user.home / ".local").exists(), f"{line} wrote under ~/.local too"
    failures = artifacts.case_failures([str(bin_dir / "idfield")])
    assert not failures, "\n".join(failures)
    removed = user.run("dash", line.replace("| sh -s --", "| sh -s -- --uninstall") if where == "prefix"
                       else line.replace("| sh", "| sh -s -- --uninstall"))
    assert removed.returncode == 0 and user.files() == before, \
        f"uninstall: status {removed.returncode}, left {sorted(set(user.files()) - set(before))}: {removed.stderr}"
