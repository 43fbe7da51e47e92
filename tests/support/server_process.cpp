/*
 * Starts child programs on three pipes and exchanges data with them until their output ends, once
 * with Windows threads and once with a POSIX poll loop. In both, output is drained while input is
 * still being written, and the exit code is fetched only after the pipes are finished with. On top
 * of that, run_server starts the built server and appends a ping whose reply tells when the input
 * may be closed. The cache directory travels through this process's environment, so it has to be
 * set before a child is started.
 */
#include "support/server_process.h"

#include "core/platform.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#endif

namespace morvane::testsupport {

#ifdef _WIN32

namespace {

// One argument quoted so that CommandLineToArgvW (and the C runtime) give it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must be quoted, or it would vanish from the command line. Backslashes alone
  // need no quoting, because they are special only in front of a quote.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  // Backslashes are held back until the next character shows what they mean. For x\"y one is
  // pending at the quote, so 2 * 1 + 1 = 3 are written and then the quote, giving "x\\\"y". Before
  // any other character they are written as they stand.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, L'\\');  // they precede the closing quote
  line.push_back(L'"');
}

// Resetting the handle to null makes a second call harmless, which close_all relies on after
// single handles were closed earlier.
void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Ends when the last writing end of the pipe is closed, since ReadFile then fails.
void read_all(HANDLE h, std::string& sink) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink.append(buf, got);
}

}  // namespace

ProcessOutput run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          std::string_view input, std::string_view close_after) {
  ProcessOutput result;
  // TRUE makes both ends of each pipe inheritable; the parent's ends are taken out again below. If
  // the child inherited in_write, it would hold its own input open and never see it end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  auto close_all = [&] {
    for (HANDLE* h : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write}) close_handle(*h);
  };
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    close_all();
    return result;
  }
  // Only the child's ends are inherited.
  for (HANDLE h : {in_write, out_read, err_read}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  append_quoted(line, exe.wstring());
  for (const std::string& a : args) {
    line.push_back(L' ');
    append_quoted(line, platform::path_from_utf8(a).wstring());  // UTF-8 to UTF-16
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read;
  si.hStdOutput = out_write;
  si.hStdError = err_write;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the mutable buffer of `line`.
  // Handle inheritance has to be on for the child to receive the three pipe ends.
  const BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &si, &pi);
  // The parent's copies of the child's ends must go before reading starts: while out_write or
  // err_write is open here, the readers below would never see the end of output.
  close_handle(in_read);
  close_handle(out_write);
  close_handle(err_write);
  if (!started) {
    close_all();
    return result;
  }
  CloseHandle(pi.hThread);

  // Three threads, so that neither a full output pipe nor unread input can stall the child.
  std::mutex out_mutex;
  // Signals both new output and its end to the writer; out_mutex guards result.out and out_ended
  // while the threads run.
  std::condition_variable out_grew;
  bool out_ended = false;
  std::thread writer([&] {
    std::size_t written = 0;
    while (written < input.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 1 << 16));
      // A failed write means that the child no longer reads; the rest of the input is dropped, and
      // the output is still collected.
      if (!WriteFile(in_write, input.data() + written, chunk, &n, nullptr)) break;
      written += n;
    }
    if (!close_after.empty()) {
      std::unique_lock lock(out_mutex);
      // out_ended is part of the condition so that a child that exits without printing
      // `close_after` does not leave the writer waiting forever.
      out_grew.wait(lock, [&] { return out_ended || result.out.find(close_after) != std::string::npos; });
    }
    close_handle(in_write);
  });
  std::thread err_reader([&] { read_all(err_read, result.err); });
  {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(out_read, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(out_mutex);
      result.out.append(buf, got);
      out_grew.notify_one();
    }
    std::lock_guard lock(out_mutex);
    // Set under the mutex, so that the writer cannot test the condition, miss this notification
    // and then sleep.
    out_ended = true;
    out_grew.notify_one();
  }
  // Both threads use handles and strings of this frame, so they are joined before close_all and
  // before the result is returned.
  err_reader.join();
  writer.join();
  close_all();

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(pi.hProcess, &code)) result.exit_code = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  return result;
}

#else

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sets up the pipes and the argument list before fork, so that the child only has to rearrange
// descriptors and call execv.
Child spawn(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // A child that exits before reading all input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  Child child;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe(in_pipe) != 0) return child;
  if (::pipe(out_pipe) != 0) return child;
  if (::pipe(err_pipe) != 0) return child;

  std::vector<std::string> argv_text;
  argv_text.push_back(exe.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv_text, which must not be changed or destroyed
  // before execv. The list ends with the null pointer that execv requires.
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // After dup2 the child needs only descriptors 0 to 2. A leftover copy of in_pipe[1] would keep
    // its own standard input from ever ending.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails, which the parent then sees as exit code 127. _Exit skips exit
    // handlers and stream flushing, which belong to the parent's copy of the process.
    std::_Exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  child = {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
  // When fork fails the parent's ends are still open; closing them resets them to -1, as in a
  // Child that never started.
  if (pid < 0) {
    close_fd(child.in);
    close_fd(child.out);
    close_fd(child.err);
  }
  return child;
}

// An exit with status 3 gives 3, an end by SIGKILL (9) gives -9. A pid of 0 or less is turned away
// first, because waitpid would take it to mean other children than one certain process.
int wait_exit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

ProcessOutput run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          std::string_view input, std::string_view close_after) {
  ProcessOutput result;
  Child child = spawn(exe, args);
  if (child.pid < 0) return result;
  // From here on these copies track which pipes are open; the fields of `child` are no longer
  // current once one is closed. The input is made non-blocking so that a write larger than the
  // free pipe space returns, instead of stalling while the child waits for its output to be read.
  int to_child = child.in, from_out = child.out, from_err = child.err;
  ::fcntl(to_child, F_SETFL, ::fcntl(to_child, F_GETFL) | O_NONBLOCK);

  std::size_t written = 0;
  // Once all input is written, the input stays open until standard output
  // holds `close_after` or ends.
  auto may_close = [&] {
    return close_after.empty() || from_out < 0 || result.out.find(close_after) != std::string::npos;
  };
  if (input.empty() && may_close()) close_fd(to_child);
  char buf[65536];
  while (to_child >= 0 || from_out >= 0 || from_err >= 0) {
    // Starting the loop over rechecks its condition: if the input was the last open pipe, poll
    // would otherwise wait without limit on no descriptors.
    if (to_child >= 0 && written == input.size() && may_close()) {
      close_fd(to_child);
      continue;
    }
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    // Input that is fully written is left out of the poll: an idle pipe is always ready for
    // writing, and the loop would spin while waiting for `close_after`. At least one entry
    // remains, since holding the input open requires standard output to be open.
    if (to_child >= 0 && written < input.size()) { idx_in = n; fds[n++] = {to_child, POLLOUT, 0}; }
    if (from_out >= 0) { idx_out = n; fds[n++] = {from_out, POLLIN, 0}; }
    if (from_err >= 0) { idx_err = n; fds[n++] = {from_err, POLLIN, 0}; }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLOUT: when the child has closed its input, poll reports an
    // error, and the write then fails and closes the pipe here.
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(to_child, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        close_fd(to_child);
        written = input.size();
      }
    }
    // The descriptors go in by pointer, so that close_fd sets from_out itself to -1, which
    // may_close reads. A hang-up without POLLIN also leads to a read, which returns the remaining
    // bytes or the end.
    for (auto [idx, fd, sink] : {std::tuple{idx_out, &from_out, &result.out}, std::tuple{idx_err, &from_err, &result.err}}) {
      if (idx < 0 || !fds[idx].revents) continue;
      ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r > 0) {
        sink->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(*fd);
      }
    }
  }
  // Does nothing after a normal end of the loop; after a failed poll it ends the child's input
  // before the wait.
  close_fd(to_child);
  result.exit_code = wait_exit(child.pid);
  return result;
}

#endif

std::filesystem::path server_path() { return MORVANE_SERVER_PATH; }

// Children copy the environment when they start, so a server already running keeps its old
// directory.
void use_cache_dir(const std::filesystem::path& dir) {
#ifdef _WIN32
  _wputenv_s(L"LOCALAPPDATA", dir.c_str());
#else
  ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
#endif
}

// The folder is created on the first call and kept for later ones. Each call sets the variable
// again, even if use_cache_dir had named another folder in between.
void use_test_cache_dir() {
  // Servers started by the tests keep their search index in a folder of this
  // test run, never in the user's cache.
  static const TempDir cache;
  use_cache_dir(cache.path());
}

namespace {
// Every program a test starts keeps its cache there unless the test names
// another folder, from before the first test runs: a test run on its own
// (as CTest runs each) must not reach the user's cache either.
const bool kTestCacheSet = (use_test_cache_dir(), true);
}  // namespace

ProcessOutput run_server(const std::vector<std::string>& args, std::string_view input) {
  use_test_cache_dir();
  // Without a final line end the ping would be joined to the unfinished last line, so such input
  // is sent as it is and closed at once.
  if (input.empty() || !input.ends_with('\n')) return run_process(server_path(), args, input);
  // The reply is searched for byte by byte, key order and line end included. If the server wrote
  // it differently, the input would stay open until its output ended.
  const std::string last = R"({"id":"morvane-test-last","jsonrpc":"2.0","result":{}})" "\n";
  ProcessOutput r = run_process(server_path(), args, std::string(input) + R"({"id":"morvane-test-last","method":"ping"})" "\n", last);
  // Only the ping's reply is cut out, and what follows it stays. If the server ended before
  // answering, there is nothing to remove.
  if (const std::size_t at = r.out.rfind(last); at != std::string::npos) r.out.erase(at, last.size());
  return r;
}

}  // namespace morvane::testsupport
