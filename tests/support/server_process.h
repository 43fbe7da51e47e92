// Runs a program as a child process over pipes: feeds its standard input,
// closes it, and collects standard output, standard error and the exit code
// without deadlocking on full pipes (fork and poll on POSIX systems,
// CreateProcessW and threads on Windows). Knows nothing of data roots or histories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace morvane::testsupport {

struct ProcessOutput {
  int exit_code = -1;  // the exit status, or minus the signal that ended the process; -1 when it did not start
  std::string out;
  std::string err;
};

#ifndef _WIN32
// A started child process and the pipes to its standard input, output and error.
struct Child {
  pid_t pid = -1;  // below 0 when it could not be started
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `exe` with `args` (without the program path) on three new pipes.
// SIGPIPE is ignored from then on, so that a child that stops reading its
// input does not end the test.
Child spawn(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Closes `fd` when it is open, and marks it closed (-1).
void close_fd(int& fd);

// Waits for `pid` to end: its exit status, or minus the signal that ended it.
int wait_exit(pid_t pid);
#endif

// Runs `exe` with `args` (UTF-8, without the program path), writes `input`
// to its standard input and then closes it: at once, or, when `close_after`
// is not empty, once standard output holds that text (or has ended).
ProcessOutput run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          std::string_view input = {}, std::string_view close_after = {});

// The built server (MORVANE_SERVER_PATH).
std::filesystem::path server_path();

// Points the user cache directory of the processes started from now on
// (where the server keeps its search index) at `dir`.
void use_cache_dir(const std::filesystem::path& dir);

// Points it at one folder of this test run, removed when the run ends; every
// server the test support starts uses it, never the user's cache.
void use_test_cache_dir();

// run_process on the built server, with a cache directory of this test run.
// As a client does, it closes the server's input only once every request is
// answered: input that ends with a line end gets one more request, a ping,
// and is closed when its reply has come; that reply is left out of `out`.
// (The server stops a tool call that is running when its input ends.)
ProcessOutput run_server(const std::vector<std::string>& args, std::string_view input = {});

}  // namespace morvane::testsupport
