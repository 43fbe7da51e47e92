#include "core/platform.h"

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace morvane::platform {

std::filesystem::path executable_dir() {
  std::error_code ec;
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return ".";
  buf.resize(n);
  std::filesystem::path exe(buf);
#else
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
#endif
  std::filesystem::path parent = exe.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int wargc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  for (int i = 1; wargv && i < wargc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), n, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  if (wargv) LocalFree(wargv);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

void set_binary_stdout() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

void ignore_broken_pipe() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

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
  if (static_cast<std::int64_t>(time) != t) return std::nullopt;
  std::tm out{};
#ifdef _WIN32
  if (localtime_s(&out, &time) != 0) return std::nullopt;
#else
  if (localtime_r(&time, &out) == nullptr) return std::nullopt;
#endif
  return out;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace morvane::platform
