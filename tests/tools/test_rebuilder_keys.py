"""A signed release's layout names the keys whose rebuild it accepts
(IDFIELD_REBUILDER_KEYS): tools/dist stops, before anything is built and
with no link written, when none is named or one is no fingerprint of a
public key in the GnuPG home; the start stage passes one that is. And
tools/rebuild refuses, before it builds, what it cannot vouch for. Its
comparison and link are proved on the release (tests/release/test_provenance.py)."""
import json
import subprocess

import pytest

from support.clones import scratch_clone
from support.openpgp_keys import Keys


@pytest.fixture(scope="module")
def keys():
    """A GnuPG home with a release key and a rebuilder's key."""
    keys = Keys()
    yield keys.home, {name: keys.make(name).fingerprint for name in ("release", "rebuilder")}
    keys.close()


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    return scratch_clone(tmp_path_factory.mktemp("rebuilder-keys") / "clone")


def environment(keys, rebuilders):
    home, found = keys
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "GNUPGHOME": str(home), "IDFIELD_GPG_KEY": found["release"]}
    if rebuilders is not None:
        env["IDFIELD_REBUILDER_KEYS"] = rebuilders
    return env


@pytest.mark.parametrize("rebuilders, said", [
    (None, "needs IDFIELD_REBUILDER_KEYS"),
    ("", "needs IDFIELD_REBUILDER_KEYS"),
    ("0123456789ABCDEF0123456789ABCDEF01234567", "no fingerprint of a public key"),
    ("rebuilder@example.invalid", "no fingerprint of a public key"),
], ids=["unset", "empty", "unknown-key", "not-a-fingerprint"])
def test_dist_stops_without_a_rebuilder_key(clone, keys, rebuilders, said):
    result = subprocess.run(["bash", "tools/dist", "--no-tests"], cwd=clone, capture_output=True, text=True,
                            env=environment(keys, rebuilders), timeout=60)
    assert result.returncode == 1 and said in result.stderr, \
        f"tools/dist with IDFIELD_REBUILDER_KEYS={rebuilders!r}: status {result.returncode}, {result.stderr}"
    assert not (clone / "build").exists(), "tools/dist made build/ (a link, a folder) before it stopped"


def test_start_takes_a_rebuilder_key(clone, keys, tmp_path):
    home, found = keys
    dist = tmp_path / "dist"
    result = subprocess.run(["bash", str(clone / "pipeline" / "start" / "run"), str(dist)], cwd=clone,
                            capture_output=True, text=True, env=environment(keys, found["rebuilder"]), timeout=60)
    assert result.returncode == 0, f"the start stage: status {result.returncode}, {result.stderr}"
    assert (tmp_path / "dist.json").is_file()



def release_folder(tmp_path, commit):
    """A release folder whose manifest names COMMIT: what tools/rebuild
    reads before it builds."""
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / "idfield-1.0.0-manifest.json").write_text(json.dumps(
        {"version": "1.0.0", "commit": commit, "source_date_epoch": 1700000000,
         "signed": {"openpgp": None, "authenticode": False}, "files": []}))
    return dist


@pytest.mark.parametrize("why", ["another-commit", "changed-tree", "no-key", "unknown-key"])
def test_rebuild_refuses_before_building(why, keys, tmp_path):
    """tools/rebuild refuses, before building anything, a checkout of
    another commit than the release's, one with changes, a rebuilder with
    no key, and one whose key it cannot sign the link with."""
    home, found = keys
    checkout = scratch_clone(tmp_path / "clone")
    head = subprocess.run(["git", "-C", str(checkout), "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()
    if subprocess.run(["git", "-C", str(checkout), "status", "--porcelain"], capture_output=True,
                      text=True).stdout:
        subprocess.run(["git", "-C", str(checkout), "-c", "user.name=T", "-c", "user.email=t@example.invalid",
                        "commit", "--quiet", "-m", "the checkout's changes"], check=True)
        head = subprocess.run(["git", "-C", str(checkout), "rev-parse", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
    dist = release_folder(tmp_path, "0" * 40 if why == "another-commit" else head)
    if why == "changed-tree":
        (checkout / "README.md").write_text("changed\n")
    env = {**environment(keys, None), "IDFIELD_REBUILDER_KEY": found["rebuilder"]}
    if why == "no-key":
        del env["IDFIELD_REBUILDER_KEY"]
    if why == "unknown-key":
        env["IDFIELD_REBUILDER_KEY"] = "0123456789ABCDEF0123456789ABCDEF01234567"
    said = {"another-commit": "check out its tag", "changed-tree": "the checkout has changes",
            "no-key": "set IDFIELD_REBUILDER_KEY", "unknown-key": "is no secret key"}[why]
    result = subprocess.run(["bash", "tools/rebuild", str(dist)], cwd=checkout, capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode in (1, 2) and said in result.stderr, \
        f"tools/rebuild ({why}): status {result.returncode}, {result.stderr}"
    assert not (checkout / "build").exists(), "tools/rebuild built before it refused"
    assert not list(dist.glob("*.link")), "tools/rebuild wrote a link"
