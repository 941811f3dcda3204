"""The container clients the release checks run the image with, each with
everything its own and ended by stop(): Debian's distribution registry on
127.0.0.1 (a config of its own, no auth), podman (runc, vfs storage, no
network, the ulimits this machine's limits allow, in configuration files
of its own) and dockerd (its own socket, data and exec roots, no bridge,
no iptables, vfs). Nothing here asserts; the tests do."""
import os
import socket
import subprocess
import time
from pathlib import Path

from support.artifacts import run


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(ready, what, process, seconds=30):
    deadline = time.monotonic() + seconds
    while not ready():
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not start (status {process.poll()})")
        time.sleep(0.2)


class Registry:
    """The distribution registry serving FOLDER's store on 127.0.0.1."""

    def __init__(self, folder):
        folder.mkdir(parents=True)
        self.host = f"127.0.0.1:{free_port()}"
        config = folder / "config.yml"
        config.write_text(f"version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: {folder / 'store'}\n"
                          f"http:\n  addr: {self.host}\nlog:\n  level: error\n")
        self.log = open(folder / "log", "w")
        self.process = subprocess.Popen(["docker-registry", "serve", str(config)], stdout=subprocess.DEVNULL,
                                        stderr=self.log)

        def answers():
            with socket.socket() as probe:
                return probe.connect_ex(("127.0.0.1", int(self.host.split(":")[1]))) == 0
        wait_for(answers, "docker-registry", self.process)

    def push(self, source, tag, sign_by=None, registries_d=None, env=None):
        """skopeo copy --all of the image SOURCE (a skopeo transport and
        name: oci-archive:PATH, or docker://... for another tag of this
        registry, whose signatures come along) to TAG, as docs/publish.md
        pushes it: signed with the OpenPGP key SIGN_BY (simple signing,
        into the lookaside store the folder REGISTRIES_D names) when given,
        with the environment ENV added."""
        signing = ["--sign-by", sign_by] if sign_by else []
        lookaside = ["--registries.d", str(registries_d)] if registries_d else []
        done = run("skopeo", *lookaside, "copy", "--quiet", "--all", "--src-tls-verify=false",
                   "--dest-tls-verify=false", *signing, source, f"docker://{self.host}/{tag}", text=True,
                   env={**os.environ, **(env or {})})
        if done.returncode != 0:
            raise RuntimeError(f"skopeo copy {source} to {tag}: {done.stderr}")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


class Podman:
    """podman with configuration files of its own in FOLDER, trusting the
    registry at HOST over plain http."""

    def __init__(self, folder, host):
        folder.mkdir(parents=True)
        (folder / "containers.conf").write_text(
            '[containers]\nnetns = "none"\ndefault_ulimits = ["nofile=4096:4096", "nproc=4096:4096"]\n'
            '[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "none"\n')
        (folder / "storage.conf").write_text(
            f'[storage]\ndriver = "vfs"\nrunroot = "{folder / "run"}"\ngraphroot = "{folder / "root"}"\n')
        (folder / "registries.conf").write_text(f'[[registry]]\nlocation = "{host}"\ninsecure = true\n')
        self.env = {**os.environ, "CONTAINERS_CONF": str(folder / "containers.conf"),
                    "CONTAINERS_STORAGE_CONF": str(folder / "storage.conf"),
                    "CONTAINERS_REGISTRIES_CONF": str(folder / "registries.conf")}
        self.folder = folder

    def run(self, *words, **options):
        return run("podman", *words, text=True, env={**self.env, **options.pop("env", {})}, **options)

    def stop(self):
        self.run("system", "reset", "--force")


class Docker:
    """dockerd with its socket, data and exec roots in FOLDER; run() is the
    docker client talking to it."""

    def __init__(self, folder):
        folder.mkdir(parents=True)
        self.socket = folder / "sock"
        self.log = open(folder / "log", "w")
        self.process = subprocess.Popen(
            ["dockerd", "--host", f"unix://{self.socket}", "--data-root", str(folder / "data"),
             "--exec-root", str(folder / "exec"), "--pidfile", str(folder / "pid"), "--bridge", "none",
             "--iptables=false", "--ip6tables=false", "--storage-driver", "vfs",
             "--exec-opt", "native.cgroupdriver=cgroupfs"],
            stdout=subprocess.DEVNULL, stderr=self.log)
        wait_for(lambda: self.socket.exists() and self.run("info").returncode == 0, "dockerd", self.process)

    def run(self, *words, **options):
        return run("docker", "-H", f"unix://{self.socket}", *words, text=True, **options)

    def stop(self):
        """Ends dockerd, and takes away the mounts it leaves under its
        folder where / is a mount point of its own (a new system's)."""
        self.process.terminate()
        self.process.wait(timeout=60)
        self.log.close()
        folder = str(self.socket.parent)
        mounts = [line.split()[4] for line in Path("/proc/self/mountinfo").read_text().splitlines()]
        for mount in sorted((m for m in mounts if m.startswith(folder + "/")), reverse=True):
            run("umount", "--lazy", mount)


def platform_binary(podman, image, platform, into):
    """IMAGE's /idfield for PLATFORM, pulled by --platform, taken out of a
    container made of it (never started) into the folder INTO. The image
    is removed again: pulled under IMAGE's tag, another platform's image
    would take the tag from the machine's own."""
    pulled = podman.run("pull", "--quiet", "--platform", platform, image)
    if pulled.returncode != 0:
        raise RuntimeError(f"podman pull --platform {platform} {image}: {pulled.stderr}")
    image_id = pulled.stdout.strip()
    container = podman.run("create", image_id).stdout.strip()
    binary = Path(into) / platform.replace("/", "-")
    copied = podman.run("cp", f"{container}:/idfield", str(binary))
    podman.run("rm", container)
    podman.run("rmi", "--force", image_id)
    if copied.returncode != 0:
        raise RuntimeError(f"podman cp of {platform}'s /idfield: {copied.stderr}")
    return binary


def tiny_image(podman, folder, text):
    """An image of one file holding TEXT, from scratch, as an OCI archive:
    another image than idfield's, of a digest of its own."""
    folder.mkdir()
    (folder / "file").write_text(text)
    (folder / "Containerfile").write_text("FROM scratch\nCOPY file /file\n")
    tag = f"localhost/tiny-{folder.name}"
    built = podman.run("build", "--quiet", "--tag", tag, str(folder))
    if built.returncode != 0:
        raise RuntimeError(f"podman build of a tiny image: {built.stderr}")
    archive = folder / "image.tar"
    saved = podman.run("save", "--quiet", "--format", "oci-archive", "--output", str(archive), tag)
    if saved.returncode != 0:
        raise RuntimeError(f"podman save: {saved.stderr}")
    return archive
