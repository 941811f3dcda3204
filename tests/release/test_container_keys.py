"""A container user's trust as the keyring changes, in real time, with keys
made for the test and Debian's registry on 127.0.0.1: the maintainer
publishes a release by tools/repo and pushes its image by docs/publish.md's
push-image block, as written; a user (root in a mount namespace of their
own, whose /etc/containers lasts from step to step) runs the README's
container-refresh and container-verify blocks as written. The
maintainer revokes a key a thief kept a copy of and extends the release
key as docs/keys.md says (tools/repo each time), and once the release
key's old expiry has passed publishes and pushes the next release, a new
image; the thief, who holds the server, then pushes an image signed by
the revoked key, its signature where the images' are. Before the user runs
the container-refresh line again, podman still trusts the revoked key's
image and refuses the new release's; after it, the thief's image is
refused and the new one pulls, as IMAGE:VERSION, as latest and by its
digest. A registry then serving the older image as latest is refused,
and that image still pulls as IMAGE:VERSION.

The release key lives LIFETIME seconds, long enough for the first publish,
push and pull to end before it lapses; on a machine too slow for that,
all is made again with a lifetime twice as long and twice what they took,
up to ATTEMPTS times."""
import contextlib
import json
import math
import os
import shutil
import tarfile
import time
from pathlib import Path

import pytest

from support import artifacts
from support import containers
from support import releases
from support import version_numbers
from support.artifacts import ROOT, run
from idfield_release import readme
from support.openpgp_keys import Keys, revoke
from support.served import Repository

LIFETIME = 60
ATTEMPTS = 3
# A first pull this close to the release key's expiry may have been
# refused for the expiry.
SLACK = 5

# What each pull must do (True: pull; False: refused for its signature),
# in the order the user makes them.
PULLS = {
    "release-by-the-blocks": True,
    "thief-before-refresh": True,
    "next-before-refresh": False,
    "thief": False,
    "next": True,
    "latest": True,
    "next-by-digest": True,
    "older-as-latest": False,
    "release-after-replay": True,
}


class Overran(Exception):
    pass


def insecure_etc(folder, host):
    """A copy of /etc/containers in FOLDER whose registries.conf.d lets
    skopeo and podman reach the registry at HOST over plain http."""
    shutil.copytree("/etc/containers", folder, symlinks=True)
    (folder / "registries.conf.d").mkdir(exist_ok=True)
    (folder / "registries.conf.d" / "zz-test-registry.conf").write_text(
        f'[[registry]]\nlocation = "{host}"\ninsecure = true\n')
    return folder


def as_root(etc, script, cwd, env):
    """sh -e SCRIPT (text) as root in a mount namespace of its own whose
    /etc/containers is the folder ETC."""
    path = Path(etc).parent / f"script-{time.monotonic_ns()}.sh"
    path.write_text(script)
    return run("unshare", "--mount", "--propagation", "private", "sh", "-c",
               f'mount --bind "{etc}" /etc/containers && exec sh -e "{path}"', cwd=cwd, env=env, text=True)


def readme_block(label, **fill):
    """The README's block LABEL as root runs it: sudo gone, each of FILL's
    placeholders filled in."""
    text = "\n".join(line.replace("sudo ", "") for line in artifacts.readme_lines(label))
    for placeholder, value in fill.items():
        text = text.replace(placeholder, value)
    return text + "\n"


def index_digest(archive):
    """The digest of the one manifest (or index) an OCI archive names."""
    with tarfile.open(archive) as tar:
        (entry,) = json.load(tar.extractfile("index.json"))["manifests"]
    return entry["digest"]


class Story:
    """Everything the user and the maintainer do, in FOLDER: pulls[LABEL]
    is each pull's CompletedProcess, made from the build machine's tarball
    NATIVE and the release's image IMAGE_ARCHIVE at VERSION."""

    def __init__(self, folder, native, image_archive, version):
        lifetime = LIFETIME
        for attempt in range(1, ATTEMPTS + 1):
            started = time.time()
            try:
                self.tell(Path(folder) / f"attempt-{attempt}", native, image_archive, version, lifetime)
                return
            except Overran:
                lifetime = max(2 * lifetime, 2 * math.ceil(time.time() - started))
        raise Overran(f"a publish, push and pull took longer than a key's lifetime on each of {ATTEMPTS} runs")

    def tell(self, base, native, image_archive, version, lifetime):
        base.mkdir()
        with contextlib.ExitStack() as started:
            maintainer = Keys()
            started.callback(maintainer.close)
            keys = {"release": maintainer.make("release", lifetime), "stolen": maintainer.make("stolen")}
            thief = maintainer.copy()
            started.callback(thief.close)
            registry = containers.Registry(base / "registry")
            started.callback(registry.stop)
            repository = Repository(base / "repo")
            started.callback(repository.stop)
            podman = containers.Podman(base / "podman", registry.host)
            started.callback(podman.stop)
            self.pulls = {}
            env = maintainer.env(keys["release"], keys["stolen"])
            image = f"{registry.host}/idfield"
            user_etc = insecure_etc(base / "user-etc", registry.host)
            fill = {"REPO_URL": repository.url, "IMAGE": image, "VERSION": version}

            def publish(folder, release_version, image_file):
                shutil.copyfile(image_file, folder / f"idfield-{release_version}-oci.tar")
                releases.signed_release(folder, release_version, int(time.time()), keys=env)
                added = repository.add(folder, keys=env)
                if added.returncode != 0:
                    raise RuntimeError(f"tools/repo adding {release_version}: {added.stderr}")
                self.push(base, folder, release_version, keys["release"].fingerprint, image, registry.host,
                          repository.folder, maintainer)

            def pull(label, reference):
                self.pulls[label] = as_root(user_etc, f"podman pull {reference}\n", base, podman.env)

            def republish():
                added = repository.add(None, keys=env)
                if added.returncode != 0:
                    raise RuntimeError(f"tools/repo: {added.stderr}")

            first = base / "first"
            first.mkdir()
            releases.tarball_at(native, version, first)
            publish(first, version, image_archive)
            self.pulls["release-by-the-blocks"] = as_root(
                user_etc, readme_block("container-refresh", **fill) + readme_block("container-verify", **fill),
                base, podman.env)
            if time.time() >= keys["release"].expires - SLACK:
                raise Overran()
            # docs/keys.md: the revocation imported, published with both
            # keys; the release key extended, published.
            revoke(maintainer, keys["stolen"])
            republish()
            maintainer.extend(keys["release"], 3600)
            republish()
            time.sleep(max(0, keys["release"].expires + 1 - time.time()))

            next_version = version_numbers.next_version(version)
            second = base / "second"
            second.mkdir()
            releases.tarball_at(native, next_version, second)
            next_image = containers.tiny_image(podman, base / "next-image", "the next release's")
            publish(second, next_version, next_image)
            # The thief's image, signed with the stolen key, its signature
            # put where the image's are once the maintainer has published
            # (tools/repo takes a revoked key's signatures out).
            lookaside = base / "thief-registries.d"
            lookaside.mkdir()
            (lookaside / "idfield.yaml").write_text(
                f"docker:\n  {image}:\n    lookaside-staging: file://{repository.folder}/sigstore\n")
            stolen = containers.tiny_image(podman, base / "thief-image", "the thief's")
            registry.push(f"oci-archive:{stolen}", "idfield:thief", sign_by=keys["stolen"].fingerprint,
                          registries_d=lookaside, env={"GNUPGHOME": str(thief.home)})
            pull("thief-before-refresh", f"{image}:thief")
            pull("next-before-refresh", f"{image}:{next_version}")
            refreshed = as_root(user_etc, readme_block("container-refresh", **fill), base, podman.env)
            if refreshed.returncode != 0:
                raise RuntimeError(f"the README's container-refresh line: {refreshed.stderr}")
            pull("thief", f"{image}:thief")
            pull("next", f"{image}:{next_version}")
            pull("latest", f"{image}:latest")
            pull("next-by-digest", f"{image}@{index_digest(next_image)}")
            # A registry (or whoever answers for it) serving the older
            # image as latest.
            registry.push(f"docker://{image}:{version}", "idfield:latest")
            pull("older-as-latest", f"{image}:latest")
            pull("release-after-replay", f"{image}:{version}")

    def push(self, base, dist, version, fingerprint, image, host, repo, maintainer):
        """docs/publish.md's push-image block, as written, from a checkout
        whose build/dist is the release folder DIST."""
        checkout = base / f"checkout-{version}"
        (checkout / "build").mkdir(parents=True)
        (checkout / "build" / "dist").symlink_to(dist)
        script = readme.block("push-image", ROOT / "docs" / "publish.md")
        for placeholder, value in (("IMAGE", image), ("VERSION", version), ("FINGERPRINT", fingerprint),
                                   ("REPO", str(repo))):
            script = script.replace(placeholder, value)
        etc = insecure_etc(base / f"maintainer-etc-{version}", host)
        pushed = as_root(etc, script, checkout, {**maintainer_env(), "GNUPGHOME": str(maintainer.home)})
        if pushed.returncode != 0:
            raise RuntimeError(f"docs/publish.md's push-image block for {version}: {pushed.stderr}")


def maintainer_env():
    """The environment the maintainer pushes in: this one, less what points
    podman and skopeo at files other than /etc/containers'."""
    return {name: value for name, value in os.environ.items() if not name.startswith("CONTAINERS_")}


@pytest.fixture(scope="module")
def story(release, tmp_path_factory):
    (native,) = [a for a in release.of_kind("tarball") if artifacts.runs_here(a)]
    (image,) = release.of_kind("image")
    return Story(tmp_path_factory.mktemp("container-keys"), native, image.path, release.version)


@pytest.mark.parametrize("label", PULLS)
def test_pull(label, story):
    done = story.pulls[label]
    if PULLS[label]:
        assert done.returncode == 0, f"{label}: refused, status {done.returncode}: {done.stderr[-1500:]}"
    else:
        assert done.returncode != 0 and "Source image rejected" in done.stderr, \
            f"{label}: not refused for its signature, status {done.returncode}: {done.stderr[-1500:]}"
