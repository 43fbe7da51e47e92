// Every call that differs between operating systems lives here: the running
// executable's directory, Unicode command-line arguments, binary standard
// streams (so a reply ends in "\n" alone), path text, local time, error texts,
// the MD5 digest and Base64 encoder of the system's crypto library (libcrypto
// on Linux, CNG and CryptoAPI on Windows), the user's cache directory,
// background thread priority and file locks.
// Everything else in the program is portable standard C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace morvane::platform {

// Directory of the running executable; "." when it cannot be found or has no parent.
std::filesystem::path executable_dir();

// The process arguments as UTF-8 text, without the program path.
std::vector<std::string> arguments(int argc, char** argv);

// Prepares the standard streams for the protocol: binary input and output
// (no "\r" added before "\n", no end of input at a Ctrl-Z byte), a UTF-8
// console when standard error is one, and a write to a closed pipe failing
// with an error instead of ending the process.
void prepare_standard_streams();

// Reads up to `size` bytes of the file under `stream` into `buffer`, waiting
// only until there are some (what a pipe holds so far, not `size` bytes),
// past the stream's own buffer: the caller reads the stream in no other way.
// Returns the count, 0 at the end of input, -1 when reading failed.
std::ptrdiff_t read_some(std::FILE* stream, char* buffer, std::size_t size);

// A path in the platform's display form, as UTF-8 text.
std::string display_path(const std::filesystem::path& path);

// UTF-8 text of a path, and a path from UTF-8 text. Neither throws: on
// Windows what does not convert becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

// The platform separator as text ("\\" on Windows, "/" elsewhere).
const char* path_separator();

// The calendar fields of Unix second `t` in the machine's local time zone, as
// the C library's local-time conversion gives them; nothing when it fails
// (for example for times before 1970 on Windows). The only caller of that
// conversion in the program.
std::optional<std::tm> local_time(std::int64_t t);

// The system's text for an error code, in UTF-8 (on Windows, a system-category
// code is described by the system in the user's language).
std::string error_text(const std::error_code& ec);

// The user's cache directory: %LOCALAPPDATA% on Windows; elsewhere
// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache. Empty when
// none of these is set.
std::filesystem::path user_cache_dir();

// Gives the calling thread the lowest scheduling priority, so that every
// other thread of the machine that wants the processor goes first and the
// thread runs in the time they leave over.
void lower_thread_priority();

// What the file system says of a file, to notice that it changed: whether it
// exists, its size, the time of its last write and its identity (device and
// inode; on Windows volume serial number and file index).
struct FileStamp {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t id = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path`; not `exists` when it cannot be looked at.
FileStamp file_stamp(const std::filesystem::path& path);

// Up to `count` bytes from the start of `path`, a file on which SQLite
// connections of this process may hold locks, read alongside the programs
// that write it; empty when it cannot be read. Reading it never drops a lock:
// on POSIX systems the file is read through a descriptor kept open for the
// life of the process (one for each identity the file has had, at most 64;
// past that nothing is read), on Windows through a handle of its own.
std::string read_locked_file_head(const std::filesystem::path& path, std::size_t count);

// Up to `count` bytes from the start of `path`, opened and closed again;
// empty when it cannot be read. Only for a file on which no connection of
// the process holds a lock: a WAL, for instance (SQLite keeps a WAL's locks
// in its -shm file), which comes and goes with every writer.
std::string read_file_head(const std::filesystem::path& path, std::size_t count);

// Creates `dir` and its missing parents; on POSIX systems each folder it
// creates is the user's alone (0700). False when `dir` is not a folder after.
bool create_private_directories(const std::filesystem::path& dir);

// Gives an existing `path` to its owner alone (0600) on POSIX systems; with
// `create`, a missing one is created empty with that mode. On Windows the
// file keeps the rights of its folder (the profile's own). False on failure.
bool make_private_file(const std::filesystem::path& path, bool create);

// An exclusive advisory lock on a file, held by this process until the
// object goes away.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != kNone; }

 private:
  friend FileLock try_lock_file(const std::filesystem::path& path);
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Creates `path` (0600) when missing and locks it without waiting; the result is
// not held when another process (or another lock in this one) has it.
FileLock try_lock_file(const std::filesystem::path& path);

// Moves the file `from` to `to` in one step, replacing a file that `to`
// names; both in one directory. Returns the system's error, or none.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file `path` if it is there; a failure is left unreported.
void remove_file(const std::filesystem::path& path);

// The error that the last failed file operation of this thread left behind:
// on Windows the system's last-error code, elsewhere errno. clear_file_error
// resets it before an operation whose failure will be reported.
std::error_code last_file_error();
void clear_file_error();

// Lower-case hexadecimal MD5 digest (RFC 1321) of `bytes`; empty when the
// system cannot compute it.
std::string md5_hex(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of `bytes`.
std::string base64(std::string_view bytes);

// Removes the lock file `path` that `lock` holds and lets the lock go, in the
// order that keeps another process from taking a lock on the file being
// removed: on POSIX systems the file is unlinked while still locked; on
// Windows, where the lock's own handle keeps the file from being deleted,
// after the lock goes, and then not when another process has opened it since.
// False when the file is still there.
bool remove_lock_file(const std::filesystem::path& path, FileLock& lock);

}  // namespace morvane::platform
