"""A package repository served on 127.0.0.1 for the release checks, as
tools/repo makes it: the HTTP server, and the repository it serves."""
import functools
import http.server
import os
import re
import threading

from support.artifacts import ROOT, run


class Quiet(http.server.SimpleHTTPRequestHandler):
    """Serves the files quietly, noting each path asked for in the server's
    requested list, and always whole: If-Modified-Since is
    answered to the second, and a repository made again within the second
    of a client's last fetch would be taken for unchanged ("Hit" in apt),
    which a test that republishes at once meets under load."""

    def send_head(self):
        del self.headers["If-Modified-Since"]
        self.server.requested.append(self.path)
        return super().send_head()

    def log_message(self, *_):
        pass


class Repository:
    """A package repository in FOLDER, served on 127.0.0.1 at url until
    stop(); add(DIST) runs tools/repo on it."""

    def __init__(self, folder):
        self.folder = folder
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      functools.partial(Quiet, directory=str(folder)))
        self.server.requested = []
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def add(self, dist, keys=None, into=None):
        """tools/repo adding the release DIST (None: none, the repository
        made again), with the keys the environment names, or those of the
        dict KEYS (GNUPGHOME, IDFIELD_GPG_KEY); to the repository served, or
        to the folder INTO, a repository for the same address."""
        release = [str(dist)] if dist else []
        return run("bash", str(ROOT / "tools" / "repo"), self.url, str(into or self.folder), *release, text=True,
                   env={**os.environ, **(keys or {})})

    def as_user(self, *lines):
        """The README's lines as a user of this repository runs them: sudo
        gone, REPO_URL its address."""
        return [re.sub(r"\bsudo ", "", line).replace("REPO_URL", self.url) for line in lines]

    def stop(self):
        self.server.shutdown()
