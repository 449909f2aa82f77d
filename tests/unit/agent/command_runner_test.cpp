/*
 * Unit tests for the command runner. run_command folds every outcome into 0 or -1, whether the
 * command exits normally or is killed by a signal. run_command_capture_at keeps only the first
 * line of output, reading it through a scratch file that must be gone afterwards. run_command_args
 * hands each value to the program as exactly one argument.
 */
#include "agent/command_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string temp_path(const char* name) {
  // The process id in the name keeps concurrent test processes from sharing one scratch file.
  return std::string(::testing::TempDir()) + name + std::to_string(getpid());
}

TEST(RunCommand, FoldsStatus) {
  EXPECT_EQ(run_command(nullptr), -1);
  EXPECT_EQ(run_command("exit 0"), 0);
  EXPECT_EQ(run_command("exit 1"), -1);
  // $$ is the shell's own pid, so the shell kills itself; a signal death maps to -1 just like a
  // nonzero exit.
  EXPECT_EQ(run_command("kill -9 $$"), -1);  // ended by a signal
}

TEST(RunCommandCapture, FirstLineCutToSizeMinusTwo) {
  std::string scratch = temp_path("cmdlog");
  char out[128];
  std::memset(out, 0, sizeof out);
  // The first line is 200 zero digits. With a 128-byte buffer only 128 - 2 = 126 characters
  // survive, and the second line never arrives.
  std::string cmd = "printf '%0200d\\nsecond\\n' 0";
  ASSERT_EQ(run_command_capture_at(cmd.c_str(), out, sizeof out, scratch.c_str()), 0);
  EXPECT_EQ(std::strlen(out), 126u);
  EXPECT_NE(access(scratch.c_str(), F_OK), 0) << "scratch file must be removed";

  ASSERT_EQ(run_command_capture_at("echo COMPLETED", out, sizeof out, scratch.c_str()), 0);
  EXPECT_STREQ(out, "COMPLETED\n");
}

TEST(RunCommandCapture, EmptyOutputLeavesBuffer) {
  std::string scratch = temp_path("cmdlog");
  char out[16] = "unchanged";
  ASSERT_EQ(run_command_capture_at("true", out, sizeof out, scratch.c_str()), 0);
  // With no output, the buffer keeps its old contents rather than being cleared.
  EXPECT_STREQ(out, "unchanged");
}

TEST(RunCommandCapture, RefusesNullAndOverlongCommands) {
  std::string scratch = temp_path("cmdlog");
  char out[16] = "x";
  EXPECT_EQ(run_command_capture_at(nullptr, out, sizeof out, scratch.c_str()), -1);
  // A 1205-character command is refused before running, and out stays "x".
  std::string longest = "echo " + std::string(1200, 'a');
  EXPECT_EQ(run_command_capture_at(longest.c_str(), out, sizeof out, scratch.c_str()), -1);
  EXPECT_STREQ(out, "x");
}

TEST(RunCommandCapture, MissingOutputFile) {
  char out[16] = "x";
  // A scratch path in a missing directory fails the capture even though the command itself
  // succeeds.
  EXPECT_EQ(run_command_capture_at("true", out, sizeof out, "/nonexistent-dir/cmdlog"), -1);
}

// Hostile values arrive as exactly one argument each and run nothing.
TEST(RunCommandArgs, ValuesStayOneArgument) {
  std::string log = temp_path("args");
  std::string script = temp_path("script");
  {
    std::ofstream s(script);
    // The script writes each argument it receives inside angle brackets, one per line, so any
    // splitting or joining shows in the log.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > " << log << "\n";
  }
  chmod(script.c_str(), 0755);
  const char* hostile = "a b\"c';$(touch /tmp/pwned)`id`\nx";
  ASSERT_EQ(run_command_args({script.c_str(), "1", hostile, ""}), 0);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The newline stays inside one bracketed value, and the empty argument still arrives as "<>".
  EXPECT_EQ(all, std::string("<1>\n<") + hostile + ">\n<>\n");
  EXPECT_NE(access("/tmp/pwned", F_OK), 0);
  // A program that cannot be started and a nonzero exit both give -1.
  EXPECT_EQ(run_command_args({"/nonexistent/program", "x"}), -1);
  EXPECT_EQ(run_command_args({"false"}), -1);
}

}  // namespace
