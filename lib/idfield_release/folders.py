"""A folder replaced by another at once, by one writer at a time, as
tools/repo replaces the package repository: a lock file beside it, held
while the new folder is made, and an atomic exchange of the two (Linux's
renameat2 RENAME_EXCHANGE), so that whenever the writer is stopped the
folder is the old tree or the new one; and a tree's modes made those a web
server serves."""
import contextlib
import ctypes
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

AT_FDCWD = -100
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
# An earlier publisher (before the exchange) left its tree of the old
# repository here, had it stopped between its two renames.
EARLIER_STAGES = ".idfield-repo.*"


def rename(source, target, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), str(source), None, str(target))


def readable(folder):
    """What a web server serves, and no more: folders and programs 755,
    other files 644 (chmod's X: execute where any execute bit is set)."""
    subprocess.run(["chmod", "-R", "u=rwX,go=rX", str(folder)], check=True)


def replace(folder, new):
    """NEW in FOLDER's place, at once; what was FOLDER is then at NEW. NEW
    is on disk first (its file system synced), and the exchange after, so
    that a power loss too leaves one tree or the other."""
    subprocess.run(["sync", "--file-system", str(new)], check=True)
    rename(new, folder, RENAME_EXCHANGE if os.path.lexists(folder) else RENAME_NOREPLACE)
    parent = os.open(Path(folder).parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(parent)
    finally:
        os.close(parent)


@contextlib.contextmanager
def only_writer(folder, who):
    """Held while FOLDER is written: a second writer waits, saying so."""
    lock = Path(folder).parent / f".{Path(folder).name}.lock"
    descriptor = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"{who}: waiting for another {who} writing {folder} to finish ({lock})", file=sys.stderr)
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


def restore_stopped(folder, who):
    """FOLDER put back from the tree an earlier writer, stopped between
    its two renames, left beside it (saying so), when FOLDER is missing."""
    if os.path.lexists(folder):
        return
    for old in sorted(Path(folder).parent.glob(f"{EARLIER_STAGES}/old")):
        os.rename(old, folder)
        print(f"{who}: {folder} was missing, as a publish was stopped while replacing it: restored it from "
              f"{old}", file=sys.stderr)
        return


def stage_of(folder, who):
    """A new folder beside FOLDER, where the tree that replaces it is made;
    a stage left by a writer that was stopped is removed first (it holds
    an unfinished new tree, or the old one after the exchange)."""
    folder = Path(folder)
    for stopped in folder.parent.glob(f".{folder.name}.stage.*"):
        print(f"{who}: removing {stopped}, left by a writer of {folder} that was stopped", file=sys.stderr)
        shutil.rmtree(stopped)
    return tempfile.TemporaryDirectory(prefix=f".{folder.name}.stage.", dir=folder.parent)
