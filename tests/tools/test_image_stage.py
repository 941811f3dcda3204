"""The image stage alone, on stand-in releases made here: a tarball per
Linux row of the target table, each holding a binary that is only an ELF
header for that row's machine, and the notices. It writes the same
archive in two folders at two times; it refuses a release that lacks a
Linux target's tarball, and one whose tarball holds another machine's
binary, naming the file, and writes no archive. A made-up Linux row, added
to the table of a scratch clone and to nothing else, gets its image."""
import io
import json
import tarfile
from functools import partial

import pytest

import support
from support import ROOT
from support.clones import scratch_clone

VERSION = "9.9.9"
# The ELF machine (e_machine) of each platform's binaries, as the ELF
# format numbers them.
MACHINES = {"linux/amd64": 62, "linux/arm64": 183, "linux/arm/v7": 40, "linux/ppc64le": 21, "linux/riscv64": 243}
# A row of a target the table does not have, as docs/add-a-target.md adds one.
NEW_ROW = ("riscv64-linux-musl  release-riscv64  tar.gz  riscv64  riscv64  -  riscv  qemu-riscv64  linux/riscv64  "
           "riscv64  243/le\n")


# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


def linux_rows(root=ROOT):
    table = run("bash", root / "lib" / "target-table", "target", "platform").stdout
    return [line.split() for line in table.splitlines() if line.split()[1].startswith("linux/")]


def elf_header(machine):
    """The first bytes of a 64-bit little-endian ELF executable for MACHINE."""
    return b"\x7fELF\x02\x01\x01" + bytes(9) + (2).to_bytes(2, "little") + machine.to_bytes(2, "little")


def stand_in(dist, wrong=None, lacking=None, root=ROOT):
    """A release at VERSION of stand-in tarballs, as root's build state and
    target table describe them: each Linux target built, the target WRONG's
    binary made for amd64, the target LACKING's tarball left out."""
    dist.mkdir()
    build_state = root / "tools" / "build-state"
    run(build_state, dist, "start", VERSION, "abc123", "clean", "1700000000", "-", "no")
    for target, platform in linux_rows(root):
        top = f"idfield-{VERSION}-{target}"
        run(build_state, dist, "target", target, f"build/{target}", dist.parent / top, "bin/idfield")
        if target == lacking:
            continue
        members = {"bin/idfield": elf_header(MACHINES["linux/amd64" if target == wrong else platform]),
                   "share/doc/idfield/LICENSE": b"MIT\n", "share/doc/idfield/THIRD-PARTY-NOTICES": b"notices\n"}
        with tarfile.open(dist / f"{top}.tar.gz", "w:gz") as archive:
            for name, data in members.items():
                info = tarfile.TarInfo(f"{top}/{name}")
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
        run(build_state, dist, "add", "tarball", f"{top}.tar.gz", target)
    return dist


def platforms(archive):
    """The platforms of the images the index of the OCI archive names."""
    with tarfile.open(archive) as opened:
        index = json.load(opened.extractfile("index.json"))
        digest = index["manifests"][0]["digest"].split(":")[1]
        images = json.load(opened.extractfile(f"blobs/sha256/{digest}"))
    return [image["platform"] for image in images["manifests"]]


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


def test_a_new_linux_row_is_its_row_alone(tmp_path):
    clone = scratch_clone(tmp_path / "clone")
    with open(clone / "config" / "targets", "a") as table:
        table.write(NEW_ROW)
    dist = stand_in(tmp_path / "dist", root=clone)
    run(clone / "pipeline" / "image" / "run", dist)
    assert {"architecture": "riscv64", "os": "linux"} in platforms(dist / f"idfield-{VERSION}-oci.tar")
    assert len(platforms(dist / f"idfield-{VERSION}-oci.tar")) == len(linux_rows()) + 1

    wrong = stand_in(tmp_path / "wrong", wrong=NEW_ROW.split()[0], root=clone)
    refused = run(clone / "pipeline" / "image" / "run", wrong, check=False)
    assert refused.returncode != 0 and f"idfield-{VERSION}-{NEW_ROW.split()[0]}.tar.gz" in refused.stderr, refused
