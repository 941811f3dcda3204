// Runs a program as a child process with an exact argument vector (no shell)
// and captures what it writes to standard output and standard error, byte for
// byte, together with how it ended.
#pragma once

#include <string>
#include <vector>

enum class StdoutTarget {
	pipe,             // captured
	dev_full,         // every write fails with "no space left on device"
	closed,           // descriptor 1 is not open in the child
	hung_up_terminal, // a pseudo-terminal whose other side is closed: writes fail
};

struct ChildResult {
	std::string out;
	std::string err;
	int exit_status = -1; // low eight bits of the exit code; -1 if it did not exit
	int signal = 0;       // signal that ended it, if any
	bool timed_out = false;
};

struct ChildOptions {
	StdoutTarget stdout_target = StdoutTarget::pipe;
	std::string working_dir; // empty: the caller's
	int timeout_seconds = 120;
};

// argv is passed unchanged: argv[0] included, and it may be empty. A path
// without a slash is looked up in PATH.
ChildResult run_child(const std::string &path, const std::vector<std::string> &argv,
		      const ChildOptions &options = {});
