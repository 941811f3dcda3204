"""The image stage alone, on stand-in releases made here: a tarball per
Linux row of the target table, each holding a binary that is only an ELF
header for that row's machine, and the notices. It writes the same
archive in two folders at two times; it refuses a release that lacks a
Linux target's tarball, and one whose tarball holds another machine's
binary, naming the file, and writes no archive."""
import io
import subprocess
import tarfile

import pytest

from test_release import ROOT

VERSION = "9.9.9"
# The ELF machine (e_machine) of each platform's binaries, as the ELF
# format numbers them.
MACHINES = {"linux/amd64": 62, "linux/arm64": 183, "linux/arm/v7": 40, "linux/ppc64le": 21}


def run(*command, check=True):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, check=check)


def linux_rows():
    table = run("bash", ROOT / "lib" / "target-table", "target", "platform").stdout
    return [line.split() for line in table.splitlines() if line.split()[1].startswith("linux/")]


def elf_header(machine):
    """The first bytes of a 64-bit little-endian ELF executable for MACHINE."""
    return b"\x7fELF\x02\x01\x01" + bytes(9) + (2).to_bytes(2, "little") + machine.to_bytes(2, "little")


def stand_in(dist, wrong=None, lacking=None):
    """A release at VERSION of stand-in tarballs: the target WRONG's binary
    made for amd64, the target LACKING's tarball left out."""
    dist.mkdir()
    manifest = ROOT / "tools" / "build-state"
    run(manifest, dist, "start", VERSION, "abc123", "clean", "1700000000", "-", "no")
    for target, platform in linux_rows():
        if target == lacking:
            continue
        top = f"idfield-{VERSION}-{target}"
        members = {"bin/idfield": elf_header(MACHINES["linux/amd64" if target == wrong else platform]),
                   "share/doc/idfield/LICENSE": b"MIT\n", "share/doc/idfield/THIRD-PARTY-NOTICES": b"notices\n"}
        with tarfile.open(dist / f"{top}.tar.gz", "w:gz") as archive:
            for name, data in members.items():
                info = tarfile.TarInfo(f"{top}/{name}")
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
        run(manifest, dist, "add", "tarball", f"{top}.tar.gz", target)
    return dist


def test_the_same_tarballs_give_the_same_archive(tmp_path):
    made = []
    for name in ("one", "two"):
        dist = stand_in(tmp_path / name)
        run("env", "TZ=Pacific/Kiritimati", ROOT / "pipeline" / "image" / "run", dist)
        made.append((dist / f"idfield-{VERSION}-oci.tar").read_bytes())
    assert made[0] == made[1], "two runs on the same tarballs wrote different archives"
    listed = run(ROOT / "tools" / "build-state", tmp_path / "two", "names", "image").stdout
    assert listed == f"idfield-{VERSION}-oci.tar\n"


@pytest.mark.parametrize("fault", ["lacking", "wrong"])
def test_refuses_and_writes_nothing(fault, tmp_path):
    target = [row[0] for row in linux_rows()][-1]
    dist = stand_in(tmp_path / "dist", **{fault: target})
    refused = run(ROOT / "pipeline" / "image" / "run", dist, check=False)
    named = target if fault == "lacking" else f"idfield-{VERSION}-{target}.tar.gz"
    assert refused.returncode != 0 and named in refused.stderr, \
        f"the image stage with a tarball {fault}: status {refused.returncode}: {refused.stderr}"
    assert not (dist / f"idfield-{VERSION}-oci.tar").exists(), "it wrote an archive all the same"
