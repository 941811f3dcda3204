"""The container images' signatures in the repository's sigstore/, the
lookaside store skopeo writes when the maintainer pushes an image
(docs/publish.md): simple signing, an OpenPGP message whose JSON names an
image's digest and a reference. Each publish takes out those that vouch
for nothing any more."""
import json
import subprocess
import tarfile

from debian.debian_support import Version

from idfield_release import repository, verify
from idfield_release.verify import Refused


def prune(repo, keyring, key_standing):
    """Takes out of sigstore/ every image signature by a revoked key,
    and every one that vouches for the tag latest of an image that is
    not the newest release's (its index or a platform's manifest), so
    that no registry can serve an older image as latest; the signatures
    left in a folder are numbered again from 1, as podman reads them."""
    sigstore = repo / "sigstore"
    images = sorted(repo.glob(repository.path_of("image", repository.image_name("*"), "*")),
                    key=lambda path: Version(path.parent.name))
    if not sigstore.is_dir():
        return
    newest = image_digests(images[-1]) if images else None

    def vouches_for_nothing(signature):
        try:
            verify.kept_signer(keyring, key_standing, signature)
        except verify.RevokedSigner:
            print(f"tools/repo: {signature.relative_to(repo)}, signed by a revoked key, taken out")
            return True
        except Refused:
            pass  # kept as the repository's own signed list vouches for it
        return bool(images) and latest_elsewhere(signature, newest)
    for folder in sorted(path for path in sigstore.iterdir() if path.is_dir() and not path.is_symlink()):
        numbered = sorted(folder.glob("signature-*"), key=lambda path: int(path.name.split("-")[1]))
        if any(path.is_symlink() or not path.is_file() for path in numbered):
            continue
        kept = [path for path in numbered if not vouches_for_nothing(path)]
        if kept == numbered:
            continue
        texts = [path.read_bytes() for path in kept]
        for path in numbered:
            path.unlink()
        for number, text in enumerate(texts, 1):
            (folder / f"signature-{number}").write_bytes(text)
        if not texts:
            folder.rmdir()


def image_digests(archive):
    """The digests of the OCI image archive's manifests, as a registry holds
    them after skopeo copy --all: its index's, and each platform's."""
    try:
        with tarfile.open(archive) as tar:
            def blob(name):
                return json.load(tar.extractfile(name))
            digests = [entry["digest"] for entry in blob("index.json")["manifests"]]
            for digest in list(digests):
                listed = blob(f"blobs/{digest.replace(':', '/')}")
                digests += [entry["digest"] for entry in listed.get("manifests", [])]
    except (tarfile.TarError, OSError, ValueError, KeyError, TypeError, AttributeError):
        raise Refused(f"{archive.name} is not an OCI image archive tools/repo can read")
    return set(digests)


def latest_elsewhere(signature, newest):
    """Whether the image signature SIGNATURE (simple signing: an OpenPGP
    message whose JSON names an image and a reference) vouches for the tag
    latest of an image whose digest is not one of NEWEST."""
    read = subprocess.run(["gpg", "--batch", "--quiet", "--decrypt", "--", str(signature)], capture_output=True)
    try:
        critical = json.loads(read.stdout)["critical"]
        reference, digest = critical["identity"]["docker-reference"], critical["image"]["docker-manifest-digest"]
    except (ValueError, KeyError, TypeError):
        return False
    name, _, tag = reference.rpartition(":")
    return bool(name) and "/" not in tag and tag == "latest" and digest not in newest
