"""A repository whose releases were published with the release manifest's
format 1 (as 1.0.0 and 1.1.0 were: no copyright holder, no target facts
per file) takes the next release, and is indexed again, by today's
tools/repo: the format-1 release keeps its own schema beside it, which
its manifest meets, install.sh offers its tarball to the machines its
target's row names, and the page names LICENSE's holder."""
import json
import os
import subprocess
from functools import partial

import jsonschema
import pytest

import support
from idfield_release import repository
from support import ROOT
from support.openpgp_keys import Keys
from support.stand_in import FINISH, made_elsewhere

# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)

URL = "http://127.0.0.1:9/idfield"
TARGET = "x86_64-linux-musl"
# What format 2 added to the release manifest.
FORMAT_2_FIELDS = ("copyright_holder", "machines", "architecture")


def format_1_release(folder, version, env):
    """A release of one stand-in tarball whose manifest is of format 1, as
    the describe stage wrote it before format 2, signed as ever."""
    folder.mkdir()
    tarball = repository.tarball_name(version, TARGET)
    (folder / tarball).write_bytes(b"a stand-in tarball\n")
    made_elsewhere(folder, version, [("tarball", tarball, TARGET)], env, stages=FINISH[:1])
    name = repository.release_manifest_name(version)
    described = json.loads((folder / name).read_text())
    described = {key: value for key, value in described.items() if key not in FORMAT_2_FIELDS}
    described["format"] = 1
    described["files"] = [{key: value for key, value in entry.items() if key not in FORMAT_2_FIELDS}
                          for entry in described["files"]]
    (folder / name).write_text(json.dumps(described, indent=2) + "\n")
    run(ROOT / "tools" / "build-state", folder, "update", name)
    for stage, *arguments in FINISH[1:]:
        run(ROOT / "pipeline" / stage / "run", folder, *arguments, env=env)
    return folder


def publish(repo, env, *dist):
    return subprocess.run(["bash", str(ROOT / "tools" / "repo"), URL, str(repo), *map(str, dist)],
                          capture_output=True, text=True, env=env)


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """The repository after a format-1 release, 9.9.9, was published."""
    keys = Keys()
    try:
        env = {**os.environ, **keys.env(keys.make("release"))}
        work = tmp_path_factory.mktemp("format-1")
        done = publish(work / "repo", env, format_1_release(work / "dist-9.9.9", "9.9.9", env))
        assert done.returncode == 0, done.stderr
        yield env, work
    finally:
        keys.close()


def schema_problems(repo, version):
    folder = repo / "releases" / version
    manifest = json.loads((folder / repository.release_manifest_name(version)).read_text())
    schema = json.loads((folder / manifest["$schema"]).read_text())
    return manifest["format"], [error.message for error in jsonschema.Draft202012Validator(schema).iter_errors(manifest)]


@pytest.mark.parametrize("then", ["indexed again", "the next release"])
def test_a_format_1_release_is_kept(published, then, tmp_path):
    env, work = published
    repo = tmp_path / "repo"
    subprocess.run(["cp", "-a", str(work / "repo"), str(repo)], check=True)
    if then == "indexed again":
        done = publish(repo, env)
    else:
        next_release = tmp_path / "dist-9.9.10"
        next_release.mkdir()
        (next_release / repository.tarball_name("9.9.10", TARGET)).write_bytes(b"the next tarball\n")
        made_elsewhere(next_release, "9.9.10", [("tarball", repository.tarball_name("9.9.10", TARGET), TARGET)],
                       env)
        done = publish(repo, env, next_release)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr
    assert schema_problems(repo, "9.9.9") == (1, [])
    if then == "the next release":
        assert schema_problems(repo, "9.9.10") == (2, [])
    install_sh = (repo / "install.sh").read_text()
    assert f"{TARGET} x86_64,amd64\n" in install_sh, "install.sh offers the tarball to no machine"
    holder = run("cmake", "-P", ROOT / "cmake" / "copyright.cmake").stdout.strip()
    assert holder and holder in (repo / "index.html").read_text()
