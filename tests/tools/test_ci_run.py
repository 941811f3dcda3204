""".ci/run, CI's entry point: it runs every line of the README's block
labelled <!-- test -->, as the README's one reader
(lib/idfield_release/readme.py) finds it, and the first line that fails
ends it with that line's status; a README without the block, or with an
empty one, is refused with a message, not a traceback. Each case runs in a
scratch clone whose README is the case's own."""
import subprocess

import pytest

from support.clones import scratch_clone

PROSE = "# idfield\n\nThe test command:\n\n"
CASES = {
    "two lines, both run": (PROSE + "<!-- test -->\n```sh\necho one >>ran\necho two >>ran\n```\n",
                            0, "one\ntwo\n", ""),
    "the first line fails": (PROSE + "<!-- test -->\n```sh\n(exit 3)\necho two >>ran\n```\n", 3, None, ""),
    "no test block": (PROSE + "<!-- build -->\n```sh\necho built >>ran\n```\n",
                      1, None, "has no block labelled <!-- test -->"),
    "an empty test block": (PROSE + "<!-- test -->\n```sh\n```\n", 1, None, "<!-- test --> is empty"),
    "the label twice": (PROSE + "<!-- test -->\n```sh\necho one >>ran\n```\n\n"
                        "<!-- test -->\n```sh\necho two >>ran\n```\n", 1, None, "labels two blocks test"),
}


@pytest.mark.parametrize("readme, status, ran, message", CASES.values(), ids=CASES.keys())
def test_ci_run_runs_the_whole_test_block(tmp_path, readme, status, ran, message):
    clone = scratch_clone(tmp_path / "clone")
    (clone / "README.md").write_text(readme)
    result = subprocess.run(["bash", ".ci/run"], cwd=clone, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert result.returncode == status, f"status {result.returncode}: {result.stdout}{result.stderr}"
    assert ((clone / "ran").read_text() if (clone / "ran").exists() else None) == ran
    assert message in result.stderr and "Traceback" not in result.stderr, result.stderr
