#include "mcp/startup.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/app_config.h"
#include "core/app_error.h"
#include "core/platform.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "db/context.h"
#include "db/directory_loader.h"
#include "db/discovery.h"
#include "db/own_account.h"
#include "index/index_cache.h"
#include "index/search_index.h"
#include "mcp/server.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string usage_text() {
  std::string v(kServerVersion);
  return "MorvaneMcp v" + v + " — Morvane 聊天记录只读 MCP 服务（stdio）\n"
         "\n"
         "用法：由 AI 客户端作为 MCP server 拉起，无需手动交互。\n"
         "  --config <路径>    指定 config.json（默认 exe 同级，与主程序共用一份）\n"
         "  --data-root <路径> 覆盖数据根目录（含 database/ 与 export/）\n"
         "  --time-zone <时区> 覆盖 mcp_time_zone：UTC（默认）、local 或 +08:00 这样的偏移\n"
         "  --hidden-chats <talker,…> 再隐藏这些会话（与 mcp_hidden_chats 合并）\n"
         "  --help / -h        本说明；--version 版本号\n"
         "\n"
         "前提：主程序已完成微信对接与同步；本 exe 与 Morvane.exe 同级放置。详见 docs/MCP.md。\n";
}

bool has_argument(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (const std::string& s : args) {
    if (s == a || s == b) return true;
  }
  return false;
}

// The value after the first occurrence of `name`, trimmed of white space and
// then of surrounding double quotes; nullopt when missing or empty, or when it
// is still a placeholder "${user_config.…}" of a bundle's command line that
// the client did not fill.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    std::string_view v = trim_ws(args[i + 1]);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (v.empty() || (v.starts_with("${user_config.") && v.ends_with("}"))) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

// Every run of backslashes becomes one backslash, except the two that open a
// UNC path (\\server\share), which stay two.
void collapse_backslashes(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  if (rest.starts_with("\\\\")) {
    out = "\\\\";
    while (rest.starts_with('\\')) rest.remove_prefix(1);
  }
  for (char c : rest) {
    if (c == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(c);
  }
  text = std::move(out);
}

// The data root that the record's data_root names: trimmed, trailing
// separators removed. An empty result names none (the executable's directory
// is the root then).
std::optional<fs::path> configured_data_root(const AppConfig& cfg) {
  std::string_view root = trim_ws(cfg.data_root);
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.remove_suffix(1);
  if (root.empty()) return std::nullopt;
  return platform::path_from_utf8(std::string(root));
}

// The hidden chats of mcp_hidden_chats and of --hidden-chats (identifiers
// separated by ","): each trimmed, blank ones dropped, ascending, each once.
std::vector<std::string> hidden_chat_list(const AppConfig& cfg, const std::optional<std::string>& option) {
  std::vector<std::string> out;
  auto take = [&out](std::string_view talker) {
    if (std::string_view t = trim_ws(talker); !t.empty()) out.emplace_back(t);
  };
  for (const std::string& talker : cfg.mcp_hidden_chats) take(talker);
  for (std::string_view rest = option ? std::string_view(*option) : std::string_view(); !rest.empty();) {
    const std::size_t comma = rest.find(',');
    take(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Whether `path` is `dir` or lies inside it, comparing absolute paths.
bool is_within(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

// The folder of the search index's files: mcp_search_index_dir when set, else
// the user's cache directory. Empty (no index) when there is none, or when
// it lies inside the data root, which only the desktop application writes.
fs::path search_index_dir(const AppConfig& cfg, const fs::path& root) {
  fs::path dir;
  std::string_view configured = trim_ws(cfg.mcp_search_index_dir);
  if (!configured.empty()) {
    dir = platform::path_from_utf8(std::string(configured));
  } else {
    fs::path cache = platform::user_cache_dir();
    if (cache.empty()) return {};
    dir = cache / "MorvaneMcp" / "search-index";
  }
  if (is_within(dir, root)) return {};
  return dir;
}

// Starts the search index's background thread, unless config.json turns it off.
void start_search_index(McpContext& ctx, const AppConfig& cfg, const fs::path& root) {
  if (!cfg.mcp_search_index) return;
  fs::path dir = search_index_dir(cfg, root);
  if (dir.empty()) return;
  SearchIndexOptions options;
  options.store = ctx.message_all_path;
  options.file = index_file_for(dir, ctx.message_all_path);
  options.hidden_chats = ctx.hidden_chats;
  options.report = [](const std::string& text) { log_line(text); };
  // Before the builder takes this server's index: it is kept, and marked as used now.
  if (auto pruned = prune_index_cache(options.file); !pruned) options.report("搜索索引: " + pruned.error().text());
  ctx.search_index = std::make_shared<SearchIndex>(std::move(options));
  ctx.search_index->start();
}

// Reads the whole file as UTF-8 text; the error is the system's text.
Result<std::string, AppError> read_file(const fs::path& path) {
  auto system_error = [] {
    return err(AppError::message(platform::error_text(platform::last_file_error()), ErrorKind::Other));
  };
  std::string data;
  try {
    platform::clear_file_error();
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return system_error();
    std::vector<char> buf(1 << 16);
    for (;;) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      data.append(buf.data(), static_cast<std::size_t>(in.gcount()));
      if (!in) break;
    }
    if (in.bad()) return system_error();
  } catch (const std::exception&) {
    return system_error();
  }
  if (!is_valid_utf8(data)) return err(AppError::message("stream did not contain valid UTF-8", ErrorKind::BadValue));
  return data;
}

// Steps from the configuration file to the export directory; the context is
// built into `slot`.
Status<AppError> start(const std::vector<std::string>& args, std::optional<McpContext>& slot) {
  std::optional<std::string> config_option = option_value(args, "--config");
  std::optional<std::string> root_option = option_value(args, "--data-root");
  std::optional<std::string> zone_option = option_value(args, "--time-zone");
  std::optional<std::string> hidden_option = option_value(args, "--hidden-chats");

  log_line("v" + std::string(kServerVersion));

  fs::path config_path = config_option ? platform::path_from_utf8(*config_option)
                                       : platform::executable_dir() / "config.json";
  std::string shown_config = platform::display_path(config_path);
  std::error_code ec;
  fs::file_status st = fs::status(config_path, ec);
  if (ec || !fs::exists(st)) {
    return err(
        AppError::message("未找到配置文件 " + shown_config +
                              "。请把 MorvaneMcp.exe 放到 Morvane.exe 同级目录，或用 --config 指定 config.json 路径。",
                          ErrorKind::NotThere));
  }

  Result<std::string, AppError> text = read_file(config_path);
  if (!text.ok()) {
    return err(AppError::message("读取 " + shown_config + " 失败: " + text.error().text(), text.error().kind));
  }
  std::string_view body = *text;
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (body.substr(0, kBom.size()) == kBom) body.remove_prefix(kBom.size());

  Result<AppConfig, AppError> parsed = parse_app_config(body);
  if (!parsed.ok()) {
    return err(AppError::message(
        "解析 " + shown_config + " 失败: " + parsed.error().text() + "（文件可能损坏，请用主程序重新保存配置）",
        ErrorKind::BadValue));
  }
  AppConfig& cfg = *parsed;
  collapse_backslashes(cfg.data_dir);
  collapse_backslashes(cfg.data_root);
  if (root_option) cfg.data_root = *root_option;
  if (zone_option) cfg.mcp_time_zone = *zone_option;
  // An empty setting (as a bundle passes when the user chose none) is UTC.
  if (!trim_ws(cfg.mcp_time_zone).empty()) {
    Result<TimeZone, AppError> zone = parse_time_zone(cfg.mcp_time_zone);
    if (!zone.ok()) {
      return err(AppError::message("mcp_time_zone 设置有误: " + zone.error().text(), ErrorKind::BadValue));
    }
    set_time_zone(*zone);
  }
  const std::optional<fs::path> chosen_root = configured_data_root(cfg);
  const fs::path root = chosen_root ? *chosen_root : platform::executable_dir();
  fs::path database_dir = root / "database";
  fs::path decrypted_dir = database_dir / "decrypted";
  fs::path merged = database_dir / "message_all.db";
  st = fs::status(merged, ec);
  if (ec || !fs::exists(st)) {
    return err(
        AppError::message("未找到已同步数据库（" + platform::display_path(merged) +
                              "）。请先在 Morvane 主程序完成微信对接与同步，或用 --data-root 指向正确的数据根目录。",
                          ErrorKind::NotThere));
  }

  McpContext& ctx = slot.emplace(decrypted_dir);
  ctx.hidden_chats = hidden_chat_list(cfg, hidden_option);

  // Own account, database scan and contact directory.
  // A contact database that fails now is asked again when the directory is loaded.
  if (auto own = detect_own_wxid(cfg.my_wxid, cfg.data_dir, decrypted_dir)) {
    ctx.set_own_wxid(std::move(own).value());
  } else {
    ctx.set_own_wxid(std::nullopt, false);
  }
  scan_databases(ctx);
  // A directory that cannot be loaded now is loaded by the first tool that needs it.
  (void)ctx.contacts();

  fs::path export_dir = root / "export" / "mcp";
  fs::create_directories(export_dir, ec);
  if (!ec && !fs::is_directory(export_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return err(
        AppError::message("创建导出目录失败（" + platform::display_path(export_dir) + "）: " + platform::error_text(ec),
                          ErrorKind::Other));
  }
  ctx.export_dir = export_dir;

  log_line(
      "就绪：" + std::to_string(ctx.sessions.size()) + " 个会话（身份: " +
      ctx.loaded_so_far().own_wxid.value_or("<未解析>") + "），导出目录 " + platform::display_path(export_dir) +
      (ctx.hidden_chats.empty() ? std::string() : "，已隐藏 " + std::to_string(ctx.hidden_chats.size()) + " 个会话"));
  // The index is built behind the ready line; until it can answer, searches read the whole table.
  start_search_index(ctx, cfg, root);
  return Unit{};
}

}  // namespace

int run_server(int argc, char** argv) {
  platform::prepare_standard_streams();
  std::vector<std::string> args = platform::arguments(argc, argv);

  if (has_argument(args, "--help", "-h")) {
    write_stdout(usage_text());
    return 0;
  }
  if (has_argument(args, "--version", "-V")) {
    write_stdout("MorvaneMcp v" + std::string(kServerVersion) + "\n");
    return 0;
  }

  std::optional<McpContext> ctx;
  Status<AppError> started = start(args, ctx);
  if (!started.ok()) {
    log_line(started.error().text());
    return 1;
  }
  run_request_loop(*ctx, stdin, stdout);
  return 0;
}

}  // namespace morvane
