"""The user install.sh and the README's lines are run as: nobody, with a
HOME of their own."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from support.artifacts import run

NOBODY = 65534
SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"


class User:
    """nobody with a new HOME and a TMPDIR of their own, both outside /tmp
    (which a test may mount anew)."""

    def __init__(self):
        self.base = Path(tempfile.mkdtemp(prefix="idfield-install-", dir="/var/tmp"))
        self.home, self.tmp = self.base / "home", self.base / "tmp"
        for folder in (self.base, self.home, self.tmp):
            folder.mkdir(exist_ok=True)
            os.chown(folder, NOBODY, NOBODY)
        # A start-up file of the user's own, which nothing may touch.
        (self.home / ".profile").write_text("# the user's own\n")
        os.chown(self.home / ".profile", NOBODY, NOBODY)

    def files(self):
        """Every file and link under HOME, with its bytes or target."""
        return {str(p.relative_to(self.home)): os.readlink(p) if p.is_symlink() else p.read_bytes()
                for p in self.home.rglob("*") if not p.is_dir() or p.is_symlink()}

    def run(self, shell, line, path=SYSTEM_PATH, tmpdir=True, around=()):
        """LINE run by SHELL -c as nobody, with only HOME, PATH and (unless
        TMPDIR is false) TMPDIR set, no terminal and no standard input,
        inside the command AROUND."""
        env = [f"HOME={self.home}", f"PATH={path}"] + ([f"TMPDIR={self.tmp}"] if tmpdir else [])
        command = [*around, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--",
                   "env", "-i", *env, shell, "-c", line]
        return run(*command, text=True, stdin=subprocess.DEVNULL, cwd="/")

    def left_in_tmp(self):
        return sorted(p.name for p in self.tmp.iterdir())

    def remove(self):
        shutil.rmtree(self.base)
