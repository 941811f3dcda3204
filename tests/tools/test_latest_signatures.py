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

import pytest

from test_keyring_package import URL, run, stand_in_release
from test_release import ROOT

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
    """stand_in_release's release with an image archive added: its digests."""
    stand_in_release(folder, version, env, fingerprint)
    digests = image_archive(folder / f"idfield-{version}-oci.tar", version)
    manifest = [str(ROOT / "tools" / "build-state"), str(folder)]
    run(*manifest, "add", "image", f"idfield-{version}-oci.tar")
    for stage in (("describe",), ("checksums",), ("sign", "sums")):
        run(str(ROOT / "pipeline" / stage[0] / "run"), str(folder), *stage[1:], env=env)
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


def gnupg_home(folder, name):
    """A GnuPG home in FOLDER with one new key, NAME: its environment and
    the key's fingerprint."""
    folder.mkdir(mode=0o700)
    env = {"GNUPGHOME": str(folder), "PATH": "/usr/bin:/bin"}
    run("gpg", "--batch", "--passphrase", "", "--quick-generate-key", f"{name} <{name}@example.invalid>", "rsa2048",
        "sign", "never", env=env)
    listing = run("gpg", "--batch", "--with-colons", "--list-keys", env=env).stdout
    return env, next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))


@pytest.fixture
def home(tmp_path):
    """The maintainer's GnuPG home."""
    made = gnupg_home(tmp_path / "maintainer", "maintainer")
    yield made
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=made[0])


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
