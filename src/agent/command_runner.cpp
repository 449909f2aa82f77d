/*
 * Runs outside programs in three ways: a fixed shell line through system, a shell line whose first
 * output line is read back through a scratch file, and an argument vector spawned with no shell.
 * Each first restores the default SIGCHLD action, then folds the wait status so that a normal exit
 * with status 0 gives 0 and anything else gives -1.
 */
#include "agent/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/unique_fd.h"

extern char** environ;

namespace {

// Reads the Linux wait-status layout directly: the low 7 bits hold a terminating signal and bits 8
// to 15 the exit code. For example, 0x0100 is exit 1 and gives -1, and 0x0009 is signal 9 and
// gives -1.
int fold_status(int status) {
  if ((status & 0x7f) != 0) return -1;  // ended by a signal
  return ((status >> 8) & 0xff) == 0 ? 0 : -1;
}

// While SIGCHLD is ignored, the kernel reaps children on its own, so system and waitpid cannot get
// their exit status; the default action keeps it.
void default_sigchld() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
}

}  // namespace

int run_command(const char* command) {
  if (command == nullptr) return -1;
  default_sigchld();
  int status = std::system(command);
  if (status == -1) {
    LOG_PLAIN("[system1]: %s error: %s\n", command, std::strerror(errno));
    return -1;
  }
  return fold_status(status);
}

int run_command_capture_at(const char* command, char* out, std::size_t size,
                           const char* scratch_path) {
  char line[1024];
  // A cut line could lose its redirection and run something else: refuse it.
  if (command == nullptr ||
      std::snprintf(line, sizeof line, "%s >%s", command, scratch_path) >=
          static_cast<int>(sizeof line)) {
    return -1;
  }
  // The command's own exit status is ignored; only whether the scratch file opens decides the
  // result.
  run_command(line);

  UniqueFile f(std::fopen(scratch_path, "re"));
  if (!f) {
    LOG_PLAIN("open pstream fail!!!");
    return -1;
  }
  if (size >= 2) {
    // fgets stops after size - 1 characters; the runner keeps one byte more in
    // reserve, so at most size - 2 characters are taken.
    std::vector<char> tmp(size - 1);
    if (std::fgets(tmp.data(), static_cast<int>(tmp.size()), f.get()) != nullptr) {
      // Going through tmp leaves out untouched when fgets reads nothing; the copy includes the
      // zero, at most size - 1 bytes.
      std::memcpy(out, tmp.data(), std::strlen(tmp.data()) + 1);
    }
  }
  f.reset();
  // The removal result is ignored, and 0 is returned once the file was read.
  std::snprintf(line, sizeof line, "rm %s", scratch_path);
  run_command(line);
  return 0;
}

int run_command_capture(const char* command, char* out, std::size_t size) {
  return run_command_capture_at(command, out, size, kCmdLogPath);
}

int run_command_args(std::initializer_list<const char*> args, int secret_index) {
  std::vector<char*> argv;
  for (const char* a : args) {
    // Every argument is checked before anything is spawned, so a null anywhere spawns nothing.
    if (a == nullptr) return -1;
    argv.push_back(const_cast<char*>(a));
  }
  if (argv.empty()) return -1;
  argv.push_back(nullptr);

  default_sigchld();
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns its error number instead of setting errno, which is why
  // err goes to strerror.
  int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    std::string shown;
    int i = 0;
    for (const char* a : args) {
      if (i) shown += ' ';
      shown += (i == secret_index) ? kSecretMask : a;
      ++i;
    }
    LOG_PLAIN("[system1]: %s error: %s\n", shown.c_str(), std::strerror(err));
    return -1;
  }
  int status = 0;
  // A wait interrupted by a signal is retried; any other failure gives -1 without a status.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return fold_status(status);
}
