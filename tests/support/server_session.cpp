/*
 * Keeps one server process open and exchanges single lines with it. send writes to its input,
 * while next_line hands out lines from a buffer that pump fills, and pump gathers standard error
 * on the same occasion. finish closes the input, drains both outputs and only then waits for the
 * process; its result is kept for later calls.
 */
#include "support/server_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::testsupport {

// The cache directory must be set before spawn, as the child takes over the environment at that
// moment. If the start fails, the descriptors stay -1: send returns false, next_line gives "", and
// finish reports -1.
ServerSession::ServerSession(const std::vector<std::string>& args) {
  use_test_cache_dir();
  const Child child = spawn(server_path(), args);
  pid_ = child.pid;
  to_server_ = child.in;
  from_out_ = child.out;
  from_err_ = child.err;
}

ServerSession::~ServerSession() { finish(); }

void ServerSession::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  if (from_out_ >= 0) fds[n++] = {from_out_, POLLIN, 0};
  if (from_err_ >= 0) fds[n++] = {from_err_, POLLIN, 0};
  if (n == 0) return;
  if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) return;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    // A reference to the member, so that close_fd marks the pipe closed for the loops in next_line
    // and finish.
    int& fd = fds[i].fd == from_out_ ? from_out_ : from_err_;
    std::string& sink = fds[i].fd == from_out_ ? out_ : err_;
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      close_fd(fd);
    }
  }
}

std::string ServerSession::request(std::string_view line, std::chrono::milliseconds timeout) {
  if (!send(line)) return {};
  return next_line(timeout);
}

bool ServerSession::send(std::string_view line) {
  if (to_server_ < 0) return false;
  std::string text(line);
  text.push_back('\n');
  for (std::size_t written = 0; written < text.size();) {
    // A pipe may take only part of the line, so writing goes on from the first byte not yet taken.
    const ssize_t w = ::write(to_server_, text.data() + written, text.size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    written += static_cast<std::size_t>(w);
  }
  return true;
}

std::string ServerSession::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is looked at before the clock, so a line already read is returned even after the
    // deadline. One read can bring several lines; the others wait in out_ for later calls.
    const std::size_t end = out_.find('\n');
    if (end != std::string::npos) {
      std::string reply = out_.substr(0, end);
      out_.erase(0, end + 1);
      return reply;
    }
    // Worked out anew each round, because pump also returns for standard error or for half a line.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_out_ < 0) return {};
    pump(left);
  }
}

ProcessOutput ServerSession::finish() {
  // The destructor calls finish again after a test has done so; the process must not be waited for
  // twice.
  if (finished_) return result_;
  finished_ = true;
  close_fd(to_server_);
  while (from_out_ >= 0 || from_err_ >= 0) pump(std::chrono::milliseconds(1000));
  result_.exit_code = wait_exit(pid_);
  result_.out = std::move(out_);
  result_.err = std::move(err_);
  return result_;
}

}  // namespace morvane::testsupport
