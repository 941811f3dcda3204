/*
 * Starts a program with chosen standard streams, collects its output and reaps it. Redirections
 * are queued as spawn file actions, so they take effect in the child and leave the caller's own
 * descriptors alone. The parent then drops its write ends and polls the read ends against a
 * deadline. Both the normal end and a timeout lead to the waitpid, which fills in how the child
 * ended.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Owns both ends of a pipe; -1 marks an end already closed, so closing twice is harmless.
// Close-on-exec keeps the original descriptors out of the child, which gets only the copies made
// by dup2.
struct Pipe {
	int read_end = -1;
	int write_end = -1;
	Pipe()
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0)
			throw std::runtime_error("pipe2 failed");
		read_end = fds[0];
		write_end = fds[1];
	}
	~Pipe()
	{
		close_read();
		close_write();
	}
	void close_read()
	{
		if (read_end >= 0)
			close(read_end);
		read_end = -1;
	}
	void close_write()
	{
		if (write_end >= 0)
			close(write_end);
		write_end = -1;
	}
	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;
};

// The posix_spawn calls return an error number, so any nonzero value is a failure.
void
check(int rc, const char *what)
{
	if (rc != 0)
		throw std::runtime_error(what);
}

// The monotonic clock keeps a change of the system time from moving the deadline.
double
now_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The terminal side of a new pseudo-terminal, after its controlling side is
// closed: what a program's output meets when its terminal window has gone.
int
hung_up_terminal()
{
	const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0)
		throw std::runtime_error("cannot open a pseudo-terminal");
	const int terminal = open(ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
	close(controller);
	if (terminal < 0)
		throw std::runtime_error("cannot open the pseudo-terminal's terminal side");
	return terminal;
}

} // namespace

ChildResult
run_child(const std::string &path, const std::vector<std::string> &argv,
	  const ChildOptions &options)
{
	Pipe out, err;
	int terminal = -1;
	posix_spawn_file_actions_t actions;
	check(posix_spawn_file_actions_init(&actions), "file actions");
	check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
	switch (options.stdout_target) {
	case StdoutTarget::pipe:
		check(posix_spawn_file_actions_adddup2(&actions, out.write_end, 1), "stdout");
		break;
	case StdoutTarget::dev_full:
		check(posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0),
		      "stdout");
		break;
	case StdoutTarget::closed:
		check(posix_spawn_file_actions_addclose(&actions, 1), "stdout");
		break;
	case StdoutTarget::hung_up_terminal:
		terminal = hung_up_terminal();
		check(posix_spawn_file_actions_adddup2(&actions, terminal, 1), "stdout");
		break;
	}
	check(posix_spawn_file_actions_adddup2(&actions, err.write_end, 2), "stderr");
	if (!options.working_dir.empty())
		check(posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str()),
		      "chdir");

	// The pointers borrow the strings in argv, which outlive the spawn; an empty argv yields just
	// the terminating null.
	std::vector<char *> args;
	for (const std::string &arg : argv)
		args.push_back(const_cast<char *>(arg.c_str()));
	args.push_back(nullptr);

	pid_t pid;
	int rc = posix_spawnp(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (terminal >= 0)
		close(terminal);
	if (rc != 0)
		throw std::runtime_error("cannot start " + path);
	// While the parent held a write end, read would never report end of file. With stdout not
	// piped, out now has no writer and ends at once, leaving result.out empty.
	out.close_write();
	err.close_write();

	// Read both streams together, so that neither can fill up and stall
	// the child, until both are closed or the time is up.
	ChildResult result;
	const double deadline = now_seconds() + options.timeout_seconds;
	Pipe *pipes[] = {&out, &err};
	std::string *sinks[] = {&result.out, &result.err};
	while (out.read_end >= 0 || err.read_end >= 0) {
		pollfd fds[2];
		// A closed end is passed as -1, which poll ignores, giving zero revents.
		for (int i = 0; i < 2; ++i)
			fds[i] = {pipes[i]->read_end, POLLIN, 0};
		// Truncation counts less than a millisecond left as time up: 0.0009 s gives 0.
		const int wait_ms = static_cast<int>((deadline - now_seconds()) * 1000);
		if (wait_ms <= 0) {
			result.timed_out = true;
			kill(pid, SIGKILL);
			break;
		}
		if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
			throw std::runtime_error("poll failed");
		for (int i = 0; i < 2; ++i) {
			// After a poll that timed out or was interrupted, revents is still 0 and nothing is
			// read, so read cannot block.
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buffer[65536];
			const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
			if (n > 0)
				sinks[i]->append(buffer, static_cast<size_t>(n));
			else if (n == 0 || errno != EINTR)
				pipes[i]->close_read();
		}
	}

	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			throw std::runtime_error("waitpid failed");
	if (WIFEXITED(status))
		result.exit_status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		result.signal = WTERMSIG(status);
	return result;
}
