"""tests/beside.bash, which runs tests/run-all's parts beside one another:
a join reports the status the job ended with, even when the job ended long
before the join and its pid has since been given to another child of the
same shell, as happens once a long run's pids wrap around.
"""
import subprocess

import pytest

from support import ROOT


# The job ends with 0, and then the shell runs many short children, each
# ending with 3, until one of them is given the job's pid: where the
# machine allows it, the next pid is moved to just before the job's
# (ns_last_pid, as root), and otherwise the children go on until the pids
# wrap. Then the join. Prints "reused" when a child had the job's pid.
SCRIPT = r"""
set -euo pipefail
section() { printf '== %s\n' "$*"; }
logs=$1
source "$2"
beside job bash -c 'echo the job ran; exit 0'
job_pid=$!
until [ -s "$logs/job.status" ]; do sleep 0.1; done
limit=$(($(cat /proc/sys/kernel/pid_max) * 2))
for ((n = 0; n < limit; n++)); do
	if ((n % 500 == 499)); then
		echo $((job_pid - 1)) 2>/dev/null >/proc/sys/kernel/ns_last_pid || true
	fi
	(exit 3) &
	child=$!
	wait "$child" || true
	if [ "$child" = "$job_pid" ]; then
		echo reused
		break
	fi
done
joined job
"""


@pytest.mark.parametrize("status", [0, 5], ids=["job-succeeds", "job-fails"])
def test_join_after_pid_reused(tmp_path, status):
    """The job's status, 0 or 5, is what joined returns, after a child that
    ends with 3 has been given the job's pid."""
    script = tmp_path / "join.bash"
    script.write_text(SCRIPT.replace("exit 0'", f"exit {status}'"))
    logs = tmp_path / "logs"
    logs.mkdir()
    result = subprocess.run(["bash", str(script), str(logs), str(ROOT / "tests" / "beside.bash")],
                            capture_output=True, text=True, timeout=600)
    assert "reused" in result.stdout, f"no child was given the job's pid: {result.stdout[-500:]}{result.stderr}"
    assert result.returncode == status, f"joined returned {result.returncode}, the job ended with {status}: " \
                                        f"{result.stdout[-500:]}{result.stderr}"
    assert "== job (ran beside the above; its output)\nthe job ran\n" in result.stdout


# Failures of the parts themselves: a name that would make a path, and a
# job killed before it could write its status (the join must not wait
# for ever); the script prints what joined returned.
FAILURES = {
    "name-with-slash": 'beside "a/b" true || echo "beside: $?"',
    "job-killed": 'beside job sleep 30; kill -9 $!; joined job || echo "joined: $?"',
}


@pytest.mark.parametrize("case", FAILURES)
def test_failed_parts(tmp_path, case):
    script = tmp_path / "failure.bash"
    script.write_text('set -euo pipefail\nsection() { printf "== %s\\n" "$*"; }\nlogs=$1\nsource "$2"\n'
                      + FAILURES[case] + "\n")
    logs = tmp_path / "logs"
    logs.mkdir()
    result = subprocess.run(["bash", str(script), str(logs), str(ROOT / "tests" / "beside.bash")],
                            capture_output=True, text=True, timeout=20)
    expected = {"name-with-slash": "beside: 2", "job-killed": "joined: 1"}[case]
    assert result.stdout.strip().endswith(expected), f"{case}: {result.stdout!r} {result.stderr!r}"
