"""What tools/repo makes of the address it publishes at and of the
checkout it runs from, on releases made here of one small .deb or one
tarball: apt's pin names the host BASE_URL names, whatever its port and
path, and an address the pin or install.sh cannot carry, or that would
publish a user's name or password, is refused with one line, REPO never
made; a copyright line with a range of years, which the build accepts,
gives the page and the feed their holder through the release manifest;
install.sh offers the machines of the newest release's tarballs alone,
not every Linux row of the checkout's table."""
import os
import subprocess
from functools import partial

import pytest
from debian.deb822 import Deb822

import support
from support import ROOT
from support.clones import scratch_clone
from support.openpgp_keys import Keys
from support.stand_in import made_elsewhere, stand_in_release

# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)

PIN = "etc/apt/preferences.d/idfield.pref"


def publish(root, base_url, repo, dist, env):
    return subprocess.run(["bash", str(root / "tools" / "repo"), base_url, str(repo), str(dist)],
                          capture_output=True, text=True, env=env)


@pytest.fixture(scope="module")
def signed(tmp_path_factory):
    """The release key's environment, and a release of one .deb it signed."""
    keys = Keys()
    key = keys.make("release")
    env = {**os.environ, **keys.env(key)}
    yield env, stand_in_release(tmp_path_factory.mktemp("signed") / "dist", "9.9.9", env, key.fingerprint)
    keys.close()


@pytest.mark.parametrize("base_url, origin", [
    ("http://127.0.0.1:8000/x", "127.0.0.1"),
    ("https://h:8443/x/", "h"),
    ("https://packages.example.invalid/idfield", "packages.example.invalid"),
])
def test_the_pin_names_the_host(base_url, origin, signed, tmp_path):
    done = publish(ROOT, base_url, tmp_path / "repo", signed[1], signed[0])
    assert done.returncode == 0, done.stderr
    unpacked = tmp_path / "keyring"
    run("dpkg-deb", "--extract", str(tmp_path / "repo" / "idfield-archive-keyring.deb"), str(unpacked))
    pins = list(Deb822.iter_paragraphs((unpacked / PIN).read_text()))
    assert {pin["Pin"] for pin in pins} == {f'origin "{origin}"'}, (unpacked / PIN).read_text()


@pytest.mark.parametrize("base_url, refusal", [
    ("http://[::1]:8000/x", "names an IPv6 address"),
    ("https://user@h/x", "names a user or password"),
    ("https://user:secret@h/x", "names a user or password"),
    ("ftp://h/x", "is not an http:// or https:// address"),
    ("https:///x", "is not an http:// or https:// address"),
    ("https://h:port/x", "is not an address tools/repo can publish at"),
    ("https://h/x?key=1", "has a query or fragment"),
    ("http://127.0.0.1:9/x y", "cannot go into install.sh"),
    ("http://127.0.0.1:9/x\nrm -rf ~", "cannot go into install.sh"),
])
def test_an_address_the_pin_cannot_name_is_refused(base_url, refusal, signed, tmp_path):
    done = publish(ROOT, base_url, tmp_path / "repo", signed[1], signed[0])
    assert done.returncode == 1 and refusal in done.stderr, f"{base_url}: status {done.returncode}: {done.stderr}"
    assert len(done.stderr.strip().splitlines()) == 1 and "Traceback" not in done.stderr, done.stderr
    assert not (tmp_path / "repo").exists()


def test_a_range_of_years_names_the_holder(signed, tmp_path):
    """The holder travels in the release manifest, from the LICENSE of the
    checkout that made the release, not of the one that publishes it."""
    env, _ = signed
    clone = scratch_clone(tmp_path / "clone")
    license_file = clone / "LICENSE"
    text = license_file.read_text()
    line = next(line for line in text.splitlines() if line.startswith("Copyright (c) "))
    holder = "The range developers"
    license_file.write_text(text.replace(line, f"Copyright (c) 2026-2027 {holder}"))
    dist = stand_in_release(tmp_path / "dist", "9.9.9", env, env["IDFIELD_GPG_KEY"], root=clone)
    done = publish(ROOT, "http://127.0.0.1:9/idfield", tmp_path / "repo", dist, env)
    assert done.returncode == 0, done.stderr
    for page in ("index.html", "releases.atom"):
        assert holder in (tmp_path / "repo" / page).read_text(), f"{page} does not name {holder}"


@pytest.mark.parametrize("described", ["with its target", "by its name alone"])
def test_install_sh_offers_what_the_newest_release_holds(described, signed, tmp_path):
    """The release's one tarball, its manifest entry giving its target, or
    not (a release made elsewhere, as tools/build-state add describes it)."""
    env, _ = signed
    dist = tmp_path / "dist"
    dist.mkdir()
    name = "idfield-9.9.9-x86_64-linux-musl.tar.gz"
    run("tar", "-czf", str(dist / name), "--files-from", "/dev/null")
    made_elsewhere(dist, "9.9.9", [("tarball", name, *(["x86_64-linux-musl"] if described == "with its target" else []))],
                   env, env["IDFIELD_GPG_KEY"], authenticode=False)
    done = publish(ROOT, "http://127.0.0.1:9/idfield", tmp_path / "repo", dist, env)
    assert done.returncode == 0, done.stderr
    script = (tmp_path / "repo" / "install.sh").read_text()
    offered = script.split("<<'TARGETS'\n", 1)[1].split("TARGETS\n", 1)[0]
    assert offered == "x86_64-linux-musl x86_64,amd64\n", f"install.sh offers {offered!r}"
