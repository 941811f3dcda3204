"""tools/repo takes out of the repository's sigstore/ each image signature
that vouches for IMAGE:latest of an image other than the newest release's,
so that a registry serving an older image as latest is refused; on
releases of one .deb and a small OCI image archive each, made here, and
signatures written as skopeo writes them (simple signing: a signed JSON
document, signature-N in a folder per manifest digest). A release's own
VERSION signatures stay; the signatures left are numbered from 1 again.
(A signature by a key the repository does not know is refused before
anything is written: tests/tools/test_repo_refuses.py.)"""
import hashlib
import io
import json
import subprocess
import tarfile
from functools import partial

import pytest

import support
from support import ROOT
from support.openpgp_keys import Keys
from support.stand_in import URL, stand_in_release

# Each command here must succeed; what it prints is text.
run = partial(support.run, check=True, text=True)

IMAGE = "registry.example.invalid/idfield"


def image_archive(path, text):
    """An OCI image archive whose index, named by index.json, lists two
    platforms' manifests: its digests, index first."""
    platforms = [f"sha256:{hashlib.sha256(f'{text} {n}'.encode()).hexdigest()}" for n in (1, 2)]
    index = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
                        "manifests": [{"digest": d, "size": 1, "mediaType": "application/vnd.oci.image.manifest.v1+json"}
                                      for d in platforms]}).encode()
    digest = f"sha256:{hashlib.sha256(index).hexdigest()}"
    layout = {"index.json": json.dumps({"schemaVersion": 2, "manifests": [
        {"digest": digest, "size": len(index), "mediaType": "application/vnd.oci.image.index.v1+json"}]}).encode(),
        f"blobs/sha256/{digest.split(':')[1]}": index}
    with tarfile.open(path, "w") as tar:
        for name, data in layout.items():
            member = tarfile.TarInfo(name)
            member.size = len(data)
            tar.addfile(member, io.BytesIO(data))
    return [digest, *platforms]


def release_with_image(folder, version, env, fingerprint):
    """stand_in_release's release with an image archive too: its digests."""
    folder.mkdir()
    digests = image_archive(folder / f"idfield-{version}-oci.tar", version)
    stand_in_release(folder, version, env, fingerprint, also=[f"idfield-{version}-oci.tar"])
    return digests


def sign_image(repository, digest, tag, env, number):
    """A signature of the image DIGEST as IMAGE:TAG, as skopeo writes it."""
    payload = json.dumps({"critical": {"identity": {"docker-reference": f"{IMAGE}:{tag}"},
                                       "image": {"docker-manifest-digest": digest},
                                       "type": "atomic container signature"}, "optional": {}})
    folder = repository / "sigstore" / f"idfield@{digest.replace(':', '=')}"
    folder.mkdir(parents=True, exist_ok=True)
    signed = subprocess.run(["gpg", "--batch", "--sign", "--output", "-"], input=payload.encode(),
                            capture_output=True, env=env, check=True).stdout
    (folder / f"signature-{number}").write_bytes(signed)


def references(repository, env):
    """Each signature's folder and name to the reference it vouches for."""
    found = {}
    for path in sorted((repository / "sigstore").glob("*/signature-*")):
        payload = subprocess.run(["gpg", "--batch", "--quiet", "--decrypt", str(path)], capture_output=True, env=env)
        found[f"{path.parent.name}/{path.name}"] = json.loads(payload.stdout)["critical"]["identity"][
            "docker-reference"] if payload.returncode == 0 else "unreadable"
    return found


@pytest.fixture
def home():
    """The maintainer's GnuPG home: its environment and the key's
    fingerprint."""
    keys = Keys()
    yield {"GNUPGHOME": str(keys.home), "PATH": "/usr/bin:/bin"}, keys.make("maintainer").fingerprint
    keys.close()


def test_older_latest_signatures_leave(home, tmp_path):
    env, key = home
    keyed = {**env, "IDFIELD_GPG_KEY": key}
    repository = tmp_path / "repo"
    old = release_with_image(tmp_path / "old", "9.9.8", env, key)
    run("bash", str(ROOT / "tools" / "repo"), URL, str(repository), str(tmp_path / "old"), env=keyed)
    for digest in old:
        sign_image(repository, digest, "9.9.8", env, 1)
        sign_image(repository, digest, "latest", env, 2)
    # latest alone, first, for an image of no release.
    sign_image(repository, f"sha256:{'1' * 64}", "latest", env, 1)
    run("bash", str(ROOT / "tools" / "repo"), URL, str(repository), env=keyed)
    # The newest release's latest stays.
    assert references(repository, env)[f"idfield@{old[0].replace(':', '=')}/signature-2"] == f"{IMAGE}:latest"

    new = release_with_image(tmp_path / "new", "9.9.9", env, key)
    run("bash", str(ROOT / "tools" / "repo"), URL, str(repository), str(tmp_path / "new"), env=keyed)
    for digest in new:
        sign_image(repository, digest, "9.9.9", env, 1)
        sign_image(repository, digest, "latest", env, 2)
    run("bash", str(ROOT / "tools" / "repo"), URL, str(repository), env=keyed)
    expected = {}
    for digest in old:
        expected[f"idfield@{digest.replace(':', '=')}/signature-1"] = f"{IMAGE}:9.9.8"
    for digest in new:
        expected[f"idfield@{digest.replace(':', '=')}/signature-1"] = f"{IMAGE}:9.9.9"
        expected[f"idfield@{digest.replace(':', '=')}/signature-2"] = f"{IMAGE}:latest"
    assert references(repository, env) == expected
