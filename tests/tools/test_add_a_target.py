"""A Linux target is one row of config/targets: in a scratch clone, a
made-up riscv64 row flows, with no other file changed, into the files the
release checks expect, the release manifest's platform and machines for
its tarball, and the install.sh that tools/repo publishes, which installs
that tarball on a machine whose uname -m is riscv64 (faked). The tarball is a
stand-in, the release signed by a key made for the test."""
import json
import os
import subprocess
from functools import partial

import pytest

import support
from support.clones import scratch_clone
from support.openpgp_keys import Keys
from support.served import Repository
from support.stand_in import made_elsewhere

VERSION = "9.9.9"
ROW = ("riscv64-linux-musl  release-riscv64  tar.gz  riscv64  riscv64  -  riscv  qemu-riscv64  linux/riscv64  "
       "riscv64  243/le\n")
TARGET = ROW.split()[0]


# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


@pytest.fixture
def clone(tmp_path):
    """A scratch clone of this checkout, its changes on top, with ROW
    added to its target table."""
    folder = scratch_clone(tmp_path / "clone")
    with open(folder / "config" / "targets", "a") as table:
        table.write(ROW)
    return folder


def test_a_new_row_flows_through(clone, tmp_path):
    expected = run("/usr/bin/python3", "-c", "from support import artifacts\n"
                   f"for a in artifacts.expected_artifacts('dist', '{VERSION}', True): print(a.name)",
                   cwd=clone / "tests" / "release",
                   env={**os.environ, "PYTHONPATH": f"{clone / 'lib'}:{clone / 'tests'}"}).stdout.split()
    for name in (f"idfield-{VERSION}-{TARGET}.tar.gz", f"idfield_{VERSION}_riscv64.deb",
                 f"idfield-{VERSION}-1.riscv64.rpm"):
        assert name in expected, f"the release checks do not expect {name} of the new row: {expected}"

    keys = Keys()
    try:
        key = keys.make("release")
        env = {**os.environ, **keys.env(key)}
        dist, top = tmp_path / "dist", f"idfield-{VERSION}-{TARGET}"
        (tmp_path / top / "bin").mkdir(parents=True)
        (tmp_path / top / "bin" / "idfield").write_text("#!/bin/sh\nprintf 8086\n")
        (tmp_path / top / "bin" / "idfield").chmod(0o755)
        dist.mkdir()
        run("tar", "-czf", dist / f"{top}.tar.gz", "-C", tmp_path, top)
        made_elsewhere(dist, VERSION, [("tarball", f"{top}.tar.gz", TARGET)], env, key.fingerprint, authenticode=False,
                       epoch=key.created, root=clone)
        described = json.loads((dist / f"idfield-{VERSION}-manifest.json").read_text())
        assert {key: described["files"][0].get(key) for key in ("target", "platform", "machines")} == \
            {"target": TARGET, "platform": "linux/riscv64", "machines": ["riscv64"]}, described

        repository = Repository(tmp_path / "repo")
        try:
            run("bash", clone / "tools" / "repo", repository.url, repository.folder, dist, cwd=clone, env=env)
            fakes, home = tmp_path / "fakes", tmp_path / "home"
            fakes.mkdir()
            home.mkdir()
            (fakes / "uname").write_text('#!/bin/sh\ncase $1 in -m) echo riscv64 ;; *) exec /usr/bin/uname "$@" ;; '
                                         'esac\n')
            (fakes / "uname").chmod(0o755)
            installed = subprocess.run(["sh", "-c", f"curl -fsSL {repository.url}/install.sh | sh"],
                                       capture_output=True, text=True,
                                       env={"HOME": str(home), "PATH": f"{fakes}:/usr/bin:/bin"})
        finally:
            repository.stop()
    finally:
        keys.close()
    assert installed.returncode == 0 and f"for {TARGET}" in installed.stderr, \
        f"install.sh on a riscv64 machine: status {installed.returncode}: {installed.stderr}"
    assert run(home / ".local/bin/idfield").stdout == "8086"
