"""The release published from a copy of its folder alone, as a maintainer
on another machine publishes what they downloaded: the folder copied to a
new directory with nothing beside it, published by tools/repo from another
clone of the same commit, served on 127.0.0.1, and installed from by the
README's install line. The repository keeps the release manifest
with its schema. The same copy with its manifest's format changed, and
SHA256SUMS and its signature made again so that the format alone is
wrong, is refused, naming the format, with REPO as it was."""
import json
import os
import shutil
import subprocess

import pytest

from support import artifacts
from support.artifacts import run
from support.clones import scratch_clone
from support.installs import installed_problems, readme_line
from support.served import Repository
from support.trees import snapshot


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    """Another clone of this checkout, its changes on top."""
    return scratch_clone(tmp_path_factory.mktemp("clone") / "idfield")


def copy_of(release, into):
    """The release folder copied to INTO, a new folder of its own."""
    into.mkdir(parents=True)
    copy = into / "downloaded"
    shutil.copytree(release.dist, copy)
    return copy


def tools_repo(clone, repository, dist):
    return subprocess.run(["bash", str(clone / "tools" / "repo"), repository.url, str(repository.folder), str(dist)],
                          capture_output=True, text=True, cwd=clone, env=os.environ)


def test_publishes_a_copy_and_installs_from_it(release, openpgp_key, clone, user, tmp_path):
    copy = copy_of(release, tmp_path / "elsewhere")
    repository = Repository(tmp_path / "repo")
    try:
        done = tools_repo(clone, repository, copy)
        assert done.returncode == 0, f"tools/repo from another clone, on a copy of the release: {done.stderr}"
        kept = repository.folder / "releases" / release.version
        manifest = json.loads((kept / f"idfield-{release.version}-manifest.json").read_text())
        assert (kept / manifest["$schema"]).is_file(), f"REPO keeps no {manifest['$schema']} beside the manifest"
        line = readme_line("install-sh", repository.url)
        installed = user.run("dash", line)
        assert installed.returncode == 0, f"{line}: status {installed.returncode}: {installed.stderr}"
        problems = installed_problems(user)
        assert not problems, "\n".join(problems)
    finally:
        repository.stop()


def test_refuses_a_format_it_does_not_know(release, openpgp_key, clone, tmp_path):
    copy = copy_of(release, tmp_path / "elsewhere")
    repository = Repository(tmp_path / "repo")
    try:
        assert tools_repo(clone, repository, copy_of(release, tmp_path / "first")).returncode == 0
        path = copy / f"idfield-{release.version}-manifest.json"
        manifest = json.loads(path.read_text())
        manifest["format"] += 1
        path.write_text(json.dumps(manifest, indent=2) + "\n")
        sums = copy / "SHA256SUMS"
        sums.write_text("".join(f"{artifacts.sha256(copy / line.split('  ', 1)[1])}  {line.split('  ', 1)[1]}\n"
                                for line in sums.read_text().splitlines()))
        run("gpg", "--batch", "--yes", "--local-user", release.openpgp_key, "--armor", "--detach-sign",
            "--output", str(copy / "SHA256SUMS.asc"), str(sums), check=True)
        before = snapshot(repository.folder)
        refused = tools_repo(clone, repository, copy)
        assert refused.returncode != 0 and f"format {manifest['format']}" in refused.stderr, \
            f"tools/repo on a manifest of format {manifest['format']}: status {refused.returncode}: {refused.stderr}"
        assert snapshot(repository.folder) == before, "tools/repo changed REPO while refusing an unknown format"
    finally:
        repository.stop()
