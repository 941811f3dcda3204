"""The release rebuilt from a clone (tests/release/rebuild), in another
folder, under another TZ, umask and locale and at another time, gives the
same bytes, file for file: identical bytes carry the tested build's
verdict over to the rebuild."""
from pathlib import Path

import pytest

from artifacts import ROOT, run



def rebuild(folder):
    made = run("bash", str(ROOT / "tests" / "release" / "rebuild"), str(folder), text=True)
    assert made.returncode == 0, f"tests/release/rebuild failed:\n{made.stdout}{made.stderr}"


@pytest.fixture(scope="session")
def rebuilt(request, made_once):
    """The rebuild's release folder: --rebuilt DIR's, or one made here, once."""
    folder = request.config.getoption("rebuilt") or made_once("rebuild", rebuild)
    dist = Path(folder) / "dist"
    if not dist.is_dir():
        pytest.fail(f"no rebuild in {folder}: tests/release/rebuild {folder} makes one", pytrace=False)
    return dist


def test_rebuild_gives_the_same_bytes(every_file, rebuilt):
    again = rebuilt / every_file.name
    assert again.is_file(), f"the rebuild made no {every_file.name}"
    if again.read_bytes() == every_file.path.read_bytes():
        return
    # diffoscope shows where; its status is 1 when the files differ.
    shown = run("diffoscope", "--text", "-", str(every_file.path), str(again), text=True)
    pytest.fail(f"the rebuild's {every_file.name} differs:\n" + "\n".join(shown.stdout.splitlines()[:200])
                + ("\n" + shown.stderr if shown.returncode not in (0, 1) else ""), pytrace=False)
