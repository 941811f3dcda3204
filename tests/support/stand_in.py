"""A release made elsewhere, as a maintainer makes one of a hotfix's
packages (lib/idfield_release/build_state.py's usage): the folder described
by tools/build-state start and add, then finished by the pipeline's own
stages. The one way the suites make a release that tools/dist did not."""
import os
import time
from pathlib import Path

from idfield_release.repository import deb_name
from support import ROOT, run

# What finishes a described release: its own manifest, SHA256SUMS, and the
# signature of SHA256SUMS when it is signed.
FINISH = (("describe",), ("checksums",), ("sign", "sums"))
# Where the tools' tests publish a repository that nothing serves (the
# discard port).
URL = "http://127.0.0.1:9/idfield"
# The kind of a release's file, by how its name ends.
KINDS_BY_SUFFIX = {".deb": "deb", ".rpm": "rpm", ".msi": "msi", ".zip": "zip", ".tar.gz": "tarball",
                   "-oci.tar": "image"}


def kind_of(name):
    return next(kind for suffix, kind in KINDS_BY_SUFFIX.items() if name.endswith(suffix))


def made_elsewhere(folder, version, files, env=None, fingerprint=None, authenticode=None, epoch=None, commit="none",
                   tree="modified", stages=FINISH, root=ROOT):
    """The folder FOLDER made a release at VERSION of FILES, each the words
    of tools/build-state add (KIND NAME [TARGET ...]) or a name alone, its kind
    by its suffix; dated EPOCH (now: a signature may not be older than its
    key); by the stages STAGES, of the checkout ROOT, in the environment ENV
    (this process's by default). IDFIELD_GPG_KEY's first key signs (or
    FINGERPRINT; none: unsigned), and the MSIs are signed when
    IDFIELD_AUTHENTICODE_PFX is set (or as AUTHENTICODE says). A step that
    fails raises its error. Returns FOLDER."""
    folder = Path(folder)
    env = os.environ if env is None else env
    fingerprint = fingerprint or next(iter(env.get("IDFIELD_GPG_KEY", "").split()), "-")
    manifest = [Path(root) / "tools" / "build-state", folder]
    stamp = int(time.time()) if epoch is None else int(epoch)
    if authenticode is None:
        authenticode = bool(env.get("IDFIELD_AUTHENTICODE_PFX"))
    commands = [[*manifest, "start", version, commit, tree, stamp, fingerprint,
                 "yes" if authenticode else "no"]]
    commands += [[*manifest, "add", *([kind_of(entry), entry] if isinstance(entry, str) else entry)]
                 for entry in files]
    commands += [[Path(root) / "pipeline" / stage / "run", folder, *arguments] for stage, *arguments in stages]
    for command in commands:
        done = run(*command, text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(map(str, command))}: {done.stderr}")
    return folder


def stand_in_release(folder, version, env, fingerprint, also=(), root=ROOT):
    """A release of one small .deb (amd64) at VERSION made in FOLDER (with
    the files ALSO, made there already) by the stages of the checkout ROOT,
    SHA256SUMS signed with the key FINGERPRINT of the environment ENV."""
    tree = folder.parent / f"{folder.name}-tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN/control").write_text(f"Package: idfield\nVersion: {version}\nArchitecture: amd64\n"
                                         "Maintainer: nobody <nobody@example.invalid>\nDescription: a stand-in\n")
    folder.mkdir(exist_ok=True)
    deb = deb_name(version, "amd64")
    run("dpkg-deb", "--root-owner-group", "--build", tree, folder / deb, check=True)
    return made_elsewhere(folder, version, [("deb", deb, "x86_64-linux-musl"), *also], env, fingerprint, root=root)
