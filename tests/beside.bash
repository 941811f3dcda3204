# Parts of a bash script that run beside one another, with their output in
# a log that is shown once they end. Sourced by tests/run-all; needs $logs,
# a folder of the caller's, and a section function that prints a heading.
#   beside NAME COMMAND...   starts COMMAND in the background
#   joined NAME              waits for it to end and shows its log; its status
#
# The job writes its own status to $logs/NAME.status as it exits, and the
# join reads that file. A join never asks `wait` for a pid: long after a job
# has ended, its pid may belong to another child of the shell, once the
# machine's pids wrap (pid_max can be 32768), and `wait` then reports that
# child's status, or says the pid is not a child at all.
# shellcheck disable=SC2154 # logs is the caller's.
beside() {
	local name=$1
	shift
	rm -f "$logs/$name.status"
	(
		# Under set -e a failing command ends the job here too, and
		# the trap still records the status it ended with.
		# (Silent when the caller has ended first and taken $logs away.)
		trap '{ echo $? >"$logs/$name.status"; } 2>/dev/null' EXIT
		"$@" >"$logs/$name.log" 2>&1
	) &
}
joined() {
	until [ -s "$logs/$1.status" ]; do
		sleep 1
	done
	local status
	status=$(cat "$logs/$1.status")
	section "$1 (ran beside the above; its output)"
	cat "$logs/$1.log"
	[ "$status" = 0 ] || echo "$1 failed (status $status)" >&2
	return "$status"
}
