"""What both suites share: the programs they run find the shared Python,
lib/idfield_release, through PYTHONPATH, as they do when the commands that
run them in use set it (pipeline/stage.bash, tools/repo, tools/manifest);
pytest.ini's pythonpath puts it on the tests' own path."""
import os
from pathlib import Path

LIB = Path(__file__).resolve().parent.parent / "lib"
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(LIB), os.environ.get("PYTHONPATH")]))
