"""install.sh runs nothing unless it arrived whole: the script as
tools/repo publishes it (of a stand-in release), cut at each of its last
64 bytes, as a download stopped there hands it to "| sh -s --
--uninstall": dash runs none of it (no message of the installer's, HOME
as it was), and a cut inside its last line is a syntax error. Whole, or
without its last line break alone, it runs and says it has nothing to
uninstall. What it is rendered with (lib/idfield_release/publish/installer.py)
goes in as it was given or is refused: an address sh reads back unchanged,
no value that would end a here-document or run a command."""
import base64
import os
import subprocess
from functools import partial

import pytest

import support
from idfield_release.publish import installer
from idfield_release.verify import Refused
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


RELEASE = {"files": [{"kind": "tarball", "name": "idfield-9.9.9-x86_64-linux-musl.tar.gz",
                      "target": "x86_64-linux-musl", "machines": ["x86_64", "amd64"]}]}
STANDING = f"{'A' * 40} 0 no\n"


def with_tarball(**fields):
    return {"files": [{**RELEASE["files"][0], **fields}]}


@pytest.mark.parametrize("base_url, keyring, standing, release", [
    ("http://127.0.0.1:9/x y", b"keys", STANDING, RELEASE),
    ("http://127.0.0.1:9/x\nrm -rf ~", b"keys", STANDING, RELEASE),
    ("http://127.0.0.1:9/x", base64.b64decode("KEYS"), STANDING, RELEASE),
    ("http://127.0.0.1:9/x", b"keys", "STANDING\n", RELEASE),
    ("http://127.0.0.1:9/x", b"keys", STANDING, with_tarball(target="x86_64; rm -rf ~")),
    ("http://127.0.0.1:9/x", b"keys", STANDING, with_tarball(machines=["x86_64", "$(id)"])),
    ("http://127.0.0.1:9/x", b"keys", STANDING, with_tarball(machines=["x86_64\nx86_64-linux-musl amd64"])),
], ids=["blank-in-address", "line-break-in-address", "keys-line-ends-its-here-document",
        "standing-line-ends-its-here-document", "target-with-a-command", "machine-with-a-command",
        "machine-with-a-line"])
def test_what_install_sh_cannot_carry_is_refused(base_url, keyring, standing, release):
    with pytest.raises(Refused, match="cannot"):
        installer.render(base_url, keyring, standing, release)


@pytest.mark.parametrize("base_url", ["http://127.0.0.1:9/it's", "http://h/$(id)`id`", "http://h/a\"b\\c;d&e|f"])
def test_the_address_reaches_the_script_as_given(base_url, tmp_path):
    """Whatever printable characters the address holds, sh reads repo_url
    back as given, running nothing."""
    script = installer.render(base_url, b"keys", STANDING, RELEASE)
    (line,) = [line for line in script.splitlines() if line.startswith("repo_url=")]
    said = subprocess.run(["dash", "-c", f'{line}\nprintf %s "$repo_url"'], capture_output=True, text=True,
                          cwd=tmp_path, check=True)
    assert said.stdout == base_url and not said.stderr and not any(tmp_path.iterdir())
