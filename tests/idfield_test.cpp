// Black-box tests: every case runs the built idfield as a child process with
// an exact argument vector and checks stdout bytes, stderr bytes and status.
//
//   idfield_blackbox [GTEST OPTION...] [--windows] [--] [LAUNCHER...] EXECUTABLE
//
// The words after the options are the command that runs idfield: the
// executable, after an emulator or valgrind if it needs one. --windows says
// that it is the Windows build, run under Wine.
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// The command that runs idfield, from the command line (see main).
bool windows_exe = false;
Args launcher;
std::string executable;

constexpr int ok = 0;
constexpr int bad_command_line = 1;
constexpr int write_failed = 2;
// main returns -1; a POSIX parent sees the low eight bits of the exit code.
constexpr int unknown_keyword = 255;

// Runs a program through the launcher, if there is one.
ChildResult
run_launched(const Args &command, const ChildOptions &options = {})
{
	Args argv = launcher;
	argv.insert(argv.end(), command.begin(), command.end());
	return run_child(argv.front(), argv, options);
}

// Runs idfield with these arguments after the program's name.
ChildResult
run_tool(const Args &args, const ChildOptions &options = {})
{
	Args command = {executable};
	command.insert(command.end(), args.begin(), args.end());
	return run_launched(command, options);
}

// Whatever the outcome, the run must end by exiting and leave stderr empty.
void
expect_outcome(const ChildResult &result, const std::string &out, int status)
{
	ASSERT_FALSE(result.timed_out);
	EXPECT_EQ(result.signal, 0);
	EXPECT_EQ(result.exit_status, status);
	EXPECT_EQ(result.out, out);
	EXPECT_EQ(result.err, "");
}

std::string
describe(const Args &args)
{
	std::string text = "arguments:";
	for (const std::string &arg : args) {
		const std::string shown = arg.size() <= 40
						  ? arg
						  : arg.substr(0, 40) + "... (" +
							    std::to_string(arg.size()) + " bytes)";
		text += " [" + shown + "]";
	}
	return text;
}

struct Case {
	const char *name;
	Args args;
	std::string out;
	int status;
};

// Runs each case through run, a function of the arguments, and checks its
// outcome, naming the case if it fails.
template <typename Runner>
void
expect_each(const std::vector<Case> &cases, Runner run)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expect_outcome(run(c.args), c.out, c.status);
	}
}

void
PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

std::string
case_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

// A directory of the test's own, removed afterwards.
class ScratchDir {
public:
	ScratchDir()
	{
		std::string pattern = (fs::temp_directory_path() / "idfield-test-XXXXXX").string();
		if (!mkdtemp(pattern.data()))
			throw std::runtime_error("mkdtemp failed");
		path_ = pattern;
	}
	~ScratchDir() { fs::remove_all(path_); }
	const fs::path &path() const { return path_; }
	void touch(const std::string &name) const { std::ofstream(path_ / name) << "x"; }
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;

private:
	fs::path path_;
};

// --- The command line: count, identifier length, keyword, in that order ---

class Arguments : public testing::TestWithParam<Case> {};

TEST_P(Arguments, GiveTheirFieldAndStatus)
{
	const Case &c = GetParam();
	SCOPED_TRACE(describe(c.args));
	expect_outcome(run_tool(c.args), c.out, c.status);
}

INSTANTIATE_TEST_SUITE_P(
	EdgeCases, Arguments,
	testing::Values(
		Case{"no_arguments", {}, "", bad_command_line},
		Case{"identifier_only", {"ABCD:EFGH"}, "", bad_command_line},
		Case{"extra_argument", {"ABCD:EFGH", "vendor", "extra"}, "", bad_command_line},
		Case{"empty_extra_argument", {"ABCD:EFGH", "vendor", ""}, "", bad_command_line},
		Case{"vendor", {"ABCD:EFGH", "vendor"}, "ABCD", ok},
		Case{"device", {"ABCD:EFGH", "device"}, "EFGH", ok},
		Case{"pci_vendor", {"8086:1c3a", "vendor"}, "8086", ok},
		Case{"pci_device", {"8086:1c3a", "device"}, "1c3a", ok},
		Case{"eight_bytes", {"ABCD:EFG", "vendor"}, "", bad_command_line},
		Case{"eight_bytes_device", {"ABCD:EFG", "device"}, "", bad_command_line},
		Case{"eight_bytes_unknown_keyword", {"ABCD:EFG", "model"}, "", bad_command_line},
		Case{"empty_identifier", {"", "vendor"}, "", bad_command_line},
		Case{"arguments_swapped", {"vendor", "ABCD:EFGH"}, "", bad_command_line},
		Case{"unknown_keyword", {"ABCD:EFGH", "model"}, "", unknown_keyword},
		Case{"keyword_capitalised", {"ABCD:EFGH", "Vendor"}, "", unknown_keyword},
		Case{"keyword_upper_case", {"ABCD:EFGH", "VENDOR"}, "", unknown_keyword},
		Case{"keyword_trailing_blank", {"ABCD:EFGH", "vendor "}, "", unknown_keyword},
		Case{"keyword_leading_blank", {"ABCD:EFGH", " device"}, "", unknown_keyword},
		Case{"keyword_prefix", {"ABCD:EFGH", "vend"}, "", unknown_keyword},
		Case{"keyword_extended", {"ABCD:EFGH", "vendors"}, "", unknown_keyword},
		Case{"device_keyword_prefix", {"ABCD:EFGH", "devic"}, "", unknown_keyword},
		Case{"device_keyword_extended", {"ABCD:EFGH", "devices"}, "", unknown_keyword},
		Case{"keyword_empty", {"ABCD:EFGH", ""}, "", unknown_keyword},
		Case{"identifier_as_keyword", {"ABCD:EFGH", "ABCD:EFGH"}, "", unknown_keyword},
		Case{"tail_ignored", {"ABCD:EFGH:IJKL", "device"}, "EFGH", ok},
		Case{"separator_any_byte", {"ABCDxEFGH", "device"}, "EFGH", ok},
		Case{"case_kept", {"abcd-wxyz", "vendor"}, "abcd", ok},
		Case{"colon_inside_vendor", {"AB:CD:EFG", "vendor"}, "AB:C", ok},
		Case{"colon_inside_device", {"AB:CD:EFG", "device"}, ":EFG", ok},
		Case{"no_separator", {"ABCDEFGHI", "device"}, "FGHI", ok}),
	case_name);

// Arguments that Windows must carry through its single command-line string:
// blanks, quotes, backslashes (doubled only before a quote), empty ones and
// wildcard characters all reach the tool as given.
INSTANTIATE_TEST_SUITE_P(
	QuotedArguments, Arguments,
	testing::Values(
		Case{"blanks_vendor", {"AB CD EFG", "vendor"}, "AB C", ok},
		Case{"blanks_device", {"AB CD EFG", "device"}, " EFG", ok},
		Case{"tab", {"AB\tCD:EFGH", "vendor"}, "AB\tC", ok},
		Case{"quoted_identifier", {"\"ABCD:EFGH\"", "vendor"}, "\"ABC", ok},
		Case{"quotes_inside", {"a\"b\"c:d\"e\"f", "device"}, ":d\"e", ok},
		Case{"lone_quote_keyword", {"ABCD:EFGH", "\""}, "", unknown_keyword},
		Case{"quoted_keyword", {"ABCD:EFGH", "\"vendor\""}, "", unknown_keyword},
		Case{"backslashes", {"C:\\dir\\file", "vendor"}, "C:\\d", ok},
		Case{"backslashes_before_quote", {"A\\\\\"BCD:EFGH", "vendor"}, "A\\\\\"", ok},
		Case{"trailing_backslash", {"ABCD:EFG\\", "device"}, "EFG\\", ok},
		Case{"trailing_backslash_with_blank", {"ABCD EFG\\", "device"}, "EFG\\", ok},
		Case{"trailing_backslashes_with_blank", {"AB CDE\\\\\\", "device"}, "E\\\\\\", ok},
		Case{"empty_identifier_and_keyword", {"", ""}, "", bad_command_line},
		Case{"blank_keyword", {"ABCD:EFGH", " "}, "", unknown_keyword},
		Case{"star_identifier", {"*", "vendor"}, "", bad_command_line},
		Case{"question_marks", {"????:????", "device"}, "????", ok},
		Case{"star_keyword", {"ABCD:EFGH", "*"}, "", unknown_keyword}),
	case_name);

// Wildcards must not be expanded even when files in the working directory
// match them: expansion would turn "vend*" into "vendor".
TEST(Wildcards, AreNotExpandedWhenFilesMatch)
{
	ScratchDir dir;
	for (const char *name : {"vendor", "device", "WXYZ_1234", "wxyz_5678.txt"})
		dir.touch(name);
	ChildOptions options;
	options.working_dir = dir.path().string();

	const std::vector<Case> cases = {
		{"star_keyword", {"ABCD:EFGH", "vend*"}, "", unknown_keyword},
		{"question_keyword", {"ABCD:EFGH", "devic?"}, "", unknown_keyword},
		{"question_identifier", {"????_????", "vendor"}, "????", ok},
		{"star_identifier", {"WXYZ*", "vendor"}, "", bad_command_line},
		{"star_both", {"*", "*"}, "", bad_command_line},
	};
	expect_each(cases, [&](const Args &args) { return run_tool(args, options); });
}

// The count is judged first: only exactly two arguments succeed. The counts
// around 256 catch a count kept in eight bits (258 + 1 wraps to 3).
TEST(ArgumentCount, OnlyTwoArgumentsSucceed)
{
	for (int count : {0, 1, 2, 3, 4, 5, 8, 16, 100, 254, 255, 256, 257, 258, 300, 500}) {
		Args args = {"ABCD:EFGH", "vendor"};
		args.resize(static_cast<size_t>(count), "vendor");
		SCOPED_TRACE("arguments after the program's name: " + std::to_string(count));
		if (count == 2)
			expect_outcome(run_tool(args), "ABCD", ok);
		else
			expect_outcome(run_tool(args), "", bad_command_line);
	}
}

TEST(ArgumentCount, EmptyArgumentVectorIsABadCommandLine)
{
	if (!launcher.empty())
		GTEST_SKIP() << "a launcher always passes the program's name";
	expect_outcome(run_child(executable, {}), "", bad_command_line);
}

// --- Bytes, not characters ---

// Every byte value, at every position 0 to 11, is copied (0-3 or 5-8) or
// ignored (4 and 9 on), never judged. Each run places twelve different bytes;
// rotating them puts every byte at every position once. Windows hands the
// tool its arguments in the ANSI code page, so there the property covers
// printable ASCII.
class EveryByte : public testing::TestWithParam<std::string> {};

TEST_P(EveryByte, IsCopiedOrIgnoredAtEveryPosition)
{
	const std::string keyword = GetParam();
	const size_t field_start = keyword == "vendor" ? 0 : 5;
	std::string alphabet;
	for (int byte = windows_exe ? 0x20 : 0x01; byte <= (windows_exe ? 0x7e : 0xff); ++byte)
		alphabet += static_cast<char>(byte);

	for (size_t shift = 0; shift < alphabet.size(); ++shift) {
		std::string identifier;
		for (size_t position = 0; position < 12; ++position)
			identifier += alphabet[(shift + position) % alphabet.size()];
		SCOPED_TRACE(describe({identifier, keyword}));
		expect_outcome(run_tool({identifier, keyword}), identifier.substr(field_start, 4),
			       ok);
		if (HasFailure())
			return;
	}
}

INSTANTIATE_TEST_SUITE_P(Identifier, EveryByte, testing::Values("vendor", "device"),
			 [](const testing::TestParamInfo<std::string> &info) {
				 return info.param;
			 });

// The runtime's default mode on standard output is kept: text mode on
// Windows turns a line feed into CR LF; elsewhere bytes pass unchanged.
TEST(Identifier, LineFeedInFieldFollowsThePlatformsTextMode)
{
	expect_outcome(run_tool({"A\nBC:EFGH", "vendor"}), windows_exe ? "A\r\nBC" : "A\nBC", ok);
	expect_outcome(run_tool({"ABCD:E\rGH", "device"}), "E\rGH", ok);
}

// Long values: 100,000 bytes on Linux; on Windows the whole command line
// must stay under 32,767 characters, so one long value a run.
TEST(Identifier, LongValuesAreHandled)
{
	const size_t size = windows_exe ? 32000 : 100000;
	std::string identifier;
	for (size_t i = 0; i < size; ++i)
		identifier += static_cast<char>('A' + i % 26);
	const std::string long_keyword = "vendor" + std::string(size - 6, 'r');

	const std::vector<Case> cases = {
		{"long_identifier_vendor", {identifier, "vendor"}, "ABCD", ok},
		{"long_identifier_device", {identifier, "device"}, "FGHI", ok},
		{"long_keyword", {"ABCD:EFGH", long_keyword}, "", unknown_keyword},
		{"long_third_argument",
		 {"ABCD:EFGH", "vendor", long_keyword},
		 "",
		 bad_command_line},
	};
	expect_each(cases, [](const Args &args) { return run_tool(args); });
	if (!windows_exe)
		expect_outcome(run_tool({identifier, identifier}), "", unknown_keyword);
}

// --- Standard output that cannot be written ---

// A failed write is reported by status 2, never as success; failures found
// before anything is written keep their own status.
class UnwritableStdout : public testing::TestWithParam<StdoutTarget> {};

TEST_P(UnwritableStdout, FailsTheWriteButKeepsEarlierStatuses)
{
	ChildOptions options;
	options.stdout_target = GetParam();
	const std::vector<Case> cases = {
		{"vendor", {"ABCD:EFGH", "vendor"}, "", write_failed},
		{"device", {"ABCD:EFGH", "device"}, "", write_failed},
		{"unknown_keyword", {"ABCD:EFGH", "model"}, "", unknown_keyword},
		{"short_identifier", {"ABCD:EFG", "vendor"}, "", bad_command_line},
		{"no_arguments", {}, "", bad_command_line},
	};
	expect_each(cases, [&](const Args &args) { return run_tool(args, options); });
}

// /dev/full and a closed descriptor are fully buffered, so the failure shows
// only when the stream is flushed. A terminal is line-buffered, or on
// Windows unbuffered, so its failed write comes from printf itself: one whose
// other side has hung up fails every write.
INSTANTIATE_TEST_SUITE_P(Stdout, UnwritableStdout,
			 testing::Values(StdoutTarget::dev_full, StdoutTarget::closed,
					 StdoutTarget::hung_up_terminal),
			 [](const testing::TestParamInfo<StdoutTarget> &info) {
				 switch (info.param) {
				 case StdoutTarget::dev_full:
					 return "dev_full";
				 case StdoutTarget::closed:
					 return "closed";
				 default:
					 return "hung_up_terminal";
				 }
			 });

// --- Windows parents: cmd ---

std::string
read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Run for the Windows build only: cmd is a Windows program.
class WindowsParent : public testing::Test {
protected:
	void SetUp() override
	{
		if (!windows_exe)
			GTEST_SKIP() << "cmd runs the Windows build only";
	}
};

// A directory holding idfield.exe and a batch script, for cmd to run.
class BatchDir : public ScratchDir {
public:
	explicit BatchDir(const std::string &script)
	{
		fs::copy_file(executable, path() / "idfield.exe");
		std::ofstream(path() / "script.cmd", std::ios::binary) << script;
	}
	ChildResult run(const Args &args) const
	{
		Args command = {"cmd", "/c", "script.cmd"};
		command.insert(command.end(), args.begin(), args.end());
		ChildOptions options;
		options.working_dir = path().string();
		return run_launched(command, options);
	}
};

// cmd shows the exit code as a signed 32-bit number: -1 is 0xFFFFFFFF. cmd
// then ends with that code, whose low eight bits reach this (POSIX) parent.
TEST_F(WindowsParent, SeesMinusOneForAnUnknownKeyword)
{
	const BatchDir dir("@echo off\r\n"
			   "idfield.exe %* >nul\r\n"
			   "echo %ERRORLEVEL%\r\n");
	const std::vector<Case> cases = {
		{"unknown_keyword", {"ABCD:EFGH", "model"}, "-1\r\n", unknown_keyword},
		{"vendor", {"ABCD:EFGH", "vendor"}, "0\r\n", ok},
		{"short_identifier", {"ABCD:EFG", "vendor"}, "1\r\n", bad_command_line},
	};
	expect_each(cases, [&](const Args &args) { return dir.run(args); });
}

// The README's batch example (the block labelled field-cmd, which the
// build writes out), run as written.
TEST_F(WindowsParent, ReadmeBatchExampleWorksAsShown)
{
	std::string script;
	for (char c : read_file(IDFIELD_TEST_FIELD_CMD))
		script += c == '\n' ? std::string("\r\n") : std::string(1, c);
	const BatchDir dir(script);

	const std::vector<Case> cases = {
		{"vendor", {"8086:1c3a", "vendor"}, "vendor field: 8086\r\n", ok},
		{"device", {"8086:1c3a", "device"}, "device field: 1c3a\r\n", ok},
		{"unknown_keyword",
		 {"8086:1c3a", "model"},
		 "model: not a keyword, use vendor or device\r\n",
		 1},
		{"short_identifier", {"8086", "vendor"}, "8086: not an identifier\r\n", 1},
	};
	expect_each(cases, [&](const Args &args) { return dir.run(args); });
}

} // namespace

int
main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	int first = 1;
	if (first < argc && std::strcmp(argv[first], "--windows") == 0) {
		windows_exe = true;
		++first;
	}
	if (first < argc && std::strcmp(argv[first], "--") == 0)
		++first;
	if (first < argc) {
		launcher.assign(argv + first, argv + argc - 1);
		executable = argv[argc - 1];
	} else if (!testing::GTEST_FLAG(list_tests)) {
		std::fprintf(stderr, "usage: idfield_blackbox [GTEST OPTION...] [--windows] [--] "
				     "[LAUNCHER...] EXECUTABLE\n");
		return 2;
	}
	return RUN_ALL_TESTS();
}
