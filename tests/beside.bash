# Parts of a bash script that run beside one another, with their output in
# a log that is shown once they end. Sourced by tests/run-all; needs $logs,
# a folder of the caller's, and a section function that prints a heading.
#   beside NAME COMMAND...   starts COMMAND in the background; NAME names
#                            files in $logs, so it holds no /
#   joined NAME              waits for it to end and shows its log; its status
#
# The job writes its own status to $logs/NAME.status as it exits, and the
# join reads that file. A join never asks `wait` for a pid: long after a job
# has ended, its pid may belong to another child of the shell, once the
# machine's pids wrap (pid_max can be 32768), and `wait` then reports that
# child's status, or says the pid is not a child at all. While it runs, the
# job holds a lock on $logs/NAME.lock (not passed to COMMAND, whose
# daemons may outlive it): a job that ends without writing its status
# (killed) frees the lock, and the join fails instead of waiting forever.
# shellcheck disable=SC2154 # logs is the caller's.
beside() {
	local name=$1
	shift
	[[ $name != */* ]] || { echo "beside: '$name' holds a /, and names files in $logs" >&2; return 2; }
	rm -f "$logs/$name.status"
	: >"$logs/$name.lock"
	(
		exec 8<"$logs/$name.lock"
		flock 8
		# Under set -e a failing command ends the job here too, and
		# the trap still records the status it ended with. (Silent when
		# the caller has ended first and taken $logs away.)
		trap '{ echo $? >"$logs/$name.status"; } 2>/dev/null' EXIT
		"$@" >"$logs/$name.log" 2>&1 8<&-
	) &
	# The job has its lock before anyone joins it.
	until ! flock -n "$logs/$name.lock" true; do
		[ -s "$logs/$name.status" ] && break
		sleep 0.1
	done
}
joined() {
	until [ -s "$logs/$1.status" ]; do
		if flock -n "$logs/$1.lock" true && [ ! -s "$logs/$1.status" ]; then
			echo "$1 ended without a status (killed?)" >&2
			return 1
		fi
		sleep 1
	done
	local status
	status=$(cat "$logs/$1.status")
	section "$1 (ran beside the above; its output)"
	cat "$logs/$1.log"
	[ "$status" = 0 ] || echo "$1 failed (status $status)" >&2
	return "$status"
}
