"""What both suites share: the programs they run find the shared Python,
lib/idfield_release, through PYTHONPATH, as they do when the commands that
run them in use set it (pipeline/stage.bash, tools/repo, tools/build-state);
pytest.ini's pythonpath puts it on the tests' own path. And no gpg-agent
they start outlives them."""
import contextlib
import os
import signal
from pathlib import Path
import pytest

from support import ROOT

LIB = ROOT / "lib"
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(LIB), os.environ.get("PYTHONPATH")]))


@pytest.fixture(scope="session", autouse=True)
def no_gpg_agent_left(tmp_path_factory):
    """Ends, with the test process, each gpg-agent started for a GnuPG home
    under its temporary folder: gpg starts one for a home and leaves it
    running, and so does dnf for the keyrings in its cache,
    where no test holds the home to end it."""
    yield
    base = str(tmp_path_factory.getbasetemp()) + os.sep
    for cmdline in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            words = cmdline.read_bytes().decode(errors="replace").split("\0")
        except OSError:
            continue  # ended meanwhile
        if Path(words[0]).name == "gpg-agent" and "--homedir" in words[:-1] and \
                words[words.index("--homedir") + 1].startswith(base):
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(cmdline.parent.name), signal.SIGTERM)
