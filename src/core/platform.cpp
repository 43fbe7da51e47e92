#include "core/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <wincrypt.h>
#else
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

namespace morvane::platform {
namespace {

#ifdef _WIN32
std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  // The first call only measures. The length is passed explicitly, so no terminating NUL is
  // counted or written.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}
#endif

// Two digits per byte, high half first: 0x0A becomes "0a".
std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// Falls back to ".", the working directory, when the location can't be found, so the result is
// never empty.
std::filesystem::path executable_dir() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A return value equal to the buffer size means the path was cut off.
  if (n == 0 || n >= buf.size()) return ".";
  buf.resize(n);
  std::filesystem::path exe(buf);
#else
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
#endif
  std::filesystem::path parent = exe.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

// Returns the arguments without the program name: both loops start at 1.
std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  // The narrow argv holds the ANSI code page's rendering; the wide command line is exact.
  (void)argc;
  (void)argv;
  int wargc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  for (int i = 1; wargv && i < wargc; ++i) out.push_back(to_utf8(wargv[i]));
  // The array and its strings are one allocation, so a single LocalFree releases them all.
  if (wargv) LocalFree(wargv);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

void prepare_standard_streams() {
#ifdef _WIN32
  // Text mode would turn "\n" into "\r\n" on output, and on input drop carriage returns and stop
  // at Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Diagnostics are UTF-8; a console shows them as such only in code page 65001.
  if (GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR) SetConsoleOutputCP(CP_UTF8);
#else
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// Returns the bytes read, 0 at the end of input and -1 on error; fewer bytes than `size` is
// normal. It reads the descriptor beneath `stream`, so bytes that stdio has already buffered are
// not seen: don't mix it with fread or fgets on the same stream.
std::ptrdiff_t read_some(std::FILE* stream, char* buffer, std::size_t size) {
#ifdef _WIN32
  // A pipe's end of input (ERROR_BROKEN_PIPE) reads as 0 here.
  const int n = _read(_fileno(stream), buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
  return n < 0 ? -1 : n;
#else
  for (;;) {
    const ssize_t n = ::read(fileno(stream), buffer, size);
    if (n >= 0) return n;
    // A signal that arrives before any data is no error; the read is tried again.
    if (errno != EINTR) return -1;
  }
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  // Never throws: an unpaired surrogate in a file name becomes U+FFFD.
  return to_utf8(path.native());
#else
  // u8string() holds char8_t, so the bytes are copied one by one into a plain string.
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
#endif
}

std::filesystem::path path_from_utf8(const std::string& text) {
#ifdef _WIN32
  // Never throws: ill-formed UTF-8 becomes U+FFFD.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return std::filesystem::path(std::move(wide));
#else
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#endif
}

// On Windows "a/b" becomes "a\b"; on POSIX systems the path stays as it is.
std::string display_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p.make_preferred();
  return path_to_utf8(p);
}

const char* path_separator() {
#ifdef _WIN32
  return "\\";
#else
  return "/";
#endif
}

std::optional<std::tm> local_time(std::int64_t t) {
  const auto time = static_cast<std::time_t>(t);
  // Where time_t is narrower than 64 bits, a value that doesn't survive the cast is refused rather
  // than shown as another date.
  if (static_cast<std::int64_t>(time) != t) return std::nullopt;
  std::tm out{};
#ifdef _WIN32
  if (localtime_s(&out, &time) != 0) return std::nullopt;
#else
  if (localtime_r(&time, &out) == nullptr) return std::nullopt;
#endif
  return out;
}

// Windows system codes are looked up through the wide API so that the text is UTF-8; other
// categories use their own message().
std::string error_text(const std::error_code& ec) {
#ifdef _WIN32
  if (ec.category() == std::system_category()) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence
    // the cast and the LocalFree below. IGNORE_INSERTS is needed because no values are passed for
    // placeholders in the message.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(ec.value()), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string text = n > 0 ? to_utf8(std::wstring_view(buf, n)) : std::string();
    if (buf != nullptr) LocalFree(buf);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    return "Windows error " + std::to_string(ec.value());
  }
#endif
  return ec.message();
}

// Call this straight after the failing operation, with clear_file_error() before that operation:
// on Windows a leftover system code would win over a newer errno. With no code set at all it gives
// EIO, so the result always counts as an error.
std::error_code last_file_error() {
#ifdef _WIN32
  const DWORD code = GetLastError();
  if (code != 0) return std::error_code(static_cast<int>(code), std::system_category());
#endif
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

void clear_file_error() {
  errno = 0;
#ifdef _WIN32
  SetLastError(0);
#endif
}

// Gives 32 lower-case hex digits, or an empty string when the system refuses the digest.
std::string md5_hex(std::string_view bytes) {
#ifdef _WIN32
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return {};
  unsigned char digest[16];
  const NTSTATUS status = BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                     static_cast<ULONG>(bytes.size()), digest, sizeof digest);
  // Closed before the status is checked, so the failure path releases it too.
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(status)) return {};
  return hex_lower(digest, sizeof digest);
#else
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
  return hex_lower(digest, len);
#endif
}

std::string base64(std::string_view bytes) {
  if (bytes.empty()) return {};
#ifdef _WIN32
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD n = 0;
  // Without a buffer the call only reports the size needed, terminating NUL included.
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &n)) return {};
  std::string out(n, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &n)) return {};
  out.resize(n);  // the second call counts without the terminating NUL
  return out;
#else
  // Every started group of 3 bytes takes 4 characters: 5 bytes make 2 groups, so 8 characters and
  // the NUL, 9 in all. The resize below cuts the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock writes a terminating NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
#endif
}

// Only names the directory, without creating it or checking that it exists; an empty path means
// the environment gives none.
std::filesystem::path user_cache_dir() {
#ifdef _WIN32
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local != nullptr && *local != L'\0') return std::filesystem::path(local);
  return {};
#else
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is passed over in favour of HOME, since it would depend on the
  // working directory.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".cache";
  return {};
#endif
}

// Affects the calling thread alone, so call it from the thread that should yield. A failure is
// ignored.
void lower_thread_priority() {
#ifdef _WIN32
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
#else
  // On Linux the nice value belongs to the thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
#endif
}

// Describes the file now at `path`, for telling later whether it changed or was replaced. If it
// can't be examined, the stamp returned is the default one, with `exists` not set.
FileStamp file_stamp(const std::filesystem::path& path) {
  FileStamp out;
#ifdef _WIN32
  // Asking for attributes only, with full sharing, keeps this from getting in the way of programs
  // that use the file. BACKUP_SEMANTICS lets directories be opened too.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    out.exists = true;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    out.modified_ns = static_cast<std::int64_t>(ticks) * 100;
    out.id = ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) ^
             (static_cast<std::uint64_t>(info.dwVolumeSerialNumber) << 20);
  }
  CloseHandle(h);
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // 2 s and 5 ns give 2000000005.
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Inode and device are folded into one number, so another file moved onto the path can be
  // noticed even when size and time agree.
  out.id = static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) << 40);
#endif
  return out;
}

std::string read_file_head(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out(count, '\0');
  in.read(out.data(), static_cast<std::streamsize>(count));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// Reads up to `count` bytes from the start of a file that SQLite may have open. The result is
// shorter when the file is, and empty when it can't be opened.
std::string read_locked_file_head(const std::filesystem::path& path, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
#ifdef _WIN32
  // A lock belongs to the handle that took it: closing this one leaves the
  // locks of every other handle of the process alone.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  // Reading a range that another handle has locked exclusively fails here; what was read before it
  // is kept.
  while (got < count) {
    DWORD n = 0;
    if (!ReadFile(h, out.data() + got, static_cast<DWORD>(count - got), &n, nullptr) || n == 0) break;
    got += n;
  }
  CloseHandle(h);
#else
  // close() of any descriptor of a file drops every fcntl lock the process
  // holds on that file, those of SQLite's connections included. So a file is
  // opened once for each identity it has had (a file replaced at the path is
  // another) and that descriptor is never closed, as SQLite itself does.
  struct Pinned {
    dev_t dev;
    ino_t ino;
    int fd;
  };
  constexpr std::size_t kMaxPinned = 64;
  // Guards `pinned`, and stays held through the reads as well.
  static std::mutex mutex;
  static std::vector<Pinned> pinned;
  std::lock_guard<std::mutex> guard(mutex);
  auto find = [](dev_t dev, ino_t ino) -> int {
    for (const Pinned& p : pinned) {
      if (p.dev == dev && p.ino == ino) return p.fd;
    }
    return -1;
  };
  struct stat st {};
  // The identity is taken by path before any open: a descriptor opened just to find out that the
  // file is already pinned would have to be closed, and that would drop the locks.
  if (::stat(path.c_str(), &st) != 0) return {};
  int fd = find(st.st_dev, st.st_ino);
  if (fd < 0) {
    // Past the limit nothing is read: the caller then knows nothing of the file.
    if (pinned.size() >= kMaxPinned) return {};
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) opened = st;
    // Replaced between the two calls: the descriptor is kept under the
    // identity it has, and used only when that is the one asked for.
    pinned.push_back({opened.st_dev, opened.st_ino, fd});
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return {};
  }
  while (got < count) {
    // pread takes its own offset, so the shared descriptor always reads from the start of the
    // file, whatever earlier calls read.
    const ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
#endif
  out.resize(got);
  return out;
}

// True when `dir` is a directory at the end. On POSIX systems each directory made here is open to
// its owner only, while those that already exist keep their mode.
bool create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
#ifdef _WIN32
  std::filesystem::create_directories(dir, ec);
#else
  // Parents come first; the comparison ends the recursion at "/", which is its own parent. Their
  // result can be ignored, because mkdir fails below if one is missing.
  if (dir.has_parent_path() && dir.parent_path() != dir) (void)create_private_directories(dir.parent_path());
  // EEXIST may mean that another process was quicker, or that a plain file is in the way; the last
  // check tells these apart.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
#endif
  return std::filesystem::is_directory(dir, ec);
}

// On POSIX systems sets the mode to 0600, creating the file first if `create` is set. Without
// `create`, a missing file counts as success. It closes a descriptor of the file, so it must run
// before this process holds SQLite locks on it.
bool make_private_file(const std::filesystem::path& path, bool create) {
#ifdef _WIN32
  if (!create) return true;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return !create && errno == ENOENT;
  // The mode given to open applies only to a new file; this also narrows one that already existed.
  const bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
#endif
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Takes over the lock held so far and releases it at the end of this block, once the new
    // handle is in place.
    FileLock dropped(std::move(*this));
    handle_ = o.handle_;
    o.handle_ = kNone;
  }
  return *this;
}

// Closing is what releases the lock; the lock file itself stays on disk.
FileLock::~FileLock() {
  if (handle_ == kNone) return;
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
  ::close(static_cast<int>(handle_));
#endif
}

// Puts `from` in the place of `to`, overwriting it. Both must be on the same volume, since neither
// call is asked to copy.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
#else
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::error_code(errno, std::generic_category());
#endif
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Never waits. The lock comes back empty both when someone else holds it and when the file can't
// be opened, and the caller can't tell which. The file is created if missing.
FileLock try_lock_file(const std::filesystem::path& path) {
  FileLock lock;
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lock;
  OVERLAPPED at{};
  // Locks one byte at offset 0, which works on an empty file too, as a locked range may lie past
  // the end.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(h);
    return lock;
  }
  lock.handle_ = reinterpret_cast<std::intptr_t>(h);
#else
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lock;
  // flock belongs to this opening of the file, so a second attempt within the same process is
  // refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return lock;
  }
  lock.handle_ = fd;
#endif
  return lock;
}

// Releases `lock` whether or not the removal works. A file that is already gone counts as removed.
bool remove_lock_file(const std::filesystem::path& path, FileLock& lock) {
  std::error_code ec;
#ifdef _WIN32
  // The handle was opened without FILE_SHARE_DELETE, so the file can't be deleted until it is
  // closed.
  lock = FileLock();
  std::filesystem::remove(path, ec);
#else
  // Removed while still locked: after an early release, another process could lock the file and
  // then lose its name to this removal.
  std::filesystem::remove(path, ec);
  lock = FileLock();
#endif
  return !ec;
}

}  // namespace morvane::platform
