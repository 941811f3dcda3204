"""install.sh runs nothing unless it arrived whole: the script as
tools/repo publishes it (of a stand-in release), cut at each of its last
64 bytes, as a download stopped there hands it to "| sh -s --
--uninstall": dash runs none of it (no message of the installer's, HOME
as it was), and a cut inside its last line is a syntax error. Whole, or
without its last line break alone, it runs and says it has nothing to
uninstall."""
import os
import subprocess
from functools import partial

import pytest

import support
from support import ROOT
from support.openpgp_keys import Keys
from support.stand_in import URL, stand_in_release
from support.trees import snapshot

# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)


@pytest.fixture(scope="module")
def script(tmp_path_factory):
    base = tmp_path_factory.mktemp("install-sh")
    keys = Keys()
    key = keys.make("maintainer")
    env = {**os.environ, **keys.env(key)}
    release = stand_in_release(base / "dist", "9.9.9", env, key.fingerprint)
    run("bash", str(ROOT / "tools" / "repo"), URL, str(base / "repo"), str(release), env=env)
    yield (base / "repo" / "install.sh").read_bytes()
    keys.close()


@pytest.mark.parametrize("cut", range(0, 65))
def test_cut_download_runs_nothing(cut, script, tmp_path):
    arrived = script[:len(script) - cut]
    before = snapshot(tmp_path)
    done = subprocess.run(["dash", "-s", "--", "--uninstall"], input=arrived, capture_output=True,
                          env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    said = done.stderr.decode(errors="replace")
    last_line = script.rstrip(b"\n").rsplit(b"\n", 1)[1]
    if arrived.rstrip(b"\n") == script.rstrip(b"\n"):
        assert done.returncode == 1 and "idfield install: no idfield installed" in said, said
    else:
        assert "idfield install" not in said, f"install.sh cut {cut} bytes before its end ran: {said}"
        if cut <= len(last_line):
            assert done.returncode == 2 and "Syntax error" in said, \
                f"install.sh cut {cut} bytes before its end: status {done.returncode}, not a syntax error: {said}"
    assert snapshot(tmp_path) == before
