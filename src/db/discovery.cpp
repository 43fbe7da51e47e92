#include "db/discovery.h"


#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/sql_text.h"
#include "core/platform.h"
#include "core/utf8.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {

using Numbering = std::unordered_map<std::int64_t, std::string>;

// UTF-8 text of a file name, or nothing when it is not valid Unicode.
std::optional<std::string> utf8_file_name(const fs::path& path) {
  try {
    std::string name = platform::path_to_utf8(path.filename());
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_candidate(const fs::path& path) {
  auto name = utf8_file_name(path);
  if (!name) return false;
  return (name->starts_with("message") || name->starts_with("biz_message")) && name->ends_with(".dec.db");
}

// Depth-first walk that follows directory links. A directory that is already
// on the current walk stack (a link back to an ancestor) is not entered again,
// so a link cycle cannot make the walk endless.
std::vector<fs::path> collect_databases(const fs::path& root) {
  struct Frame {
    fs::directory_iterator it;
    fs::path canonical;
  };
  std::vector<fs::path> found;
  std::vector<Frame> stack;

  auto enter = [&stack](const fs::path& dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) canonical.clear();
    if (!canonical.empty()) {
      for (const Frame& f : stack) {
        if (f.canonical == canonical) return;
      }
    }
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    stack.push_back(Frame{std::move(it), std::move(canonical)});
  };

  enter(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::path entry = top.it->path();
    std::error_code ec;
    const bool is_dir = top.it->is_directory(ec);
    top.it.increment(ec);
    if (ec) top.it = fs::directory_iterator();  // listing broke off: keep what was seen
    if (is_dir) {
      enter(entry);
    } else if (is_candidate(entry)) {
      found.push_back(entry);
    }
  }
  return found;
}

// Paths in ascending order, component by component, each as UTF-8 bytes.
void sort_paths(std::vector<fs::path>& paths) {
  std::vector<std::pair<std::vector<std::string>, fs::path>> keyed;
  keyed.reserve(paths.size());
  for (fs::path& p : paths) {
    std::vector<std::string> parts;
    for (const fs::path& part : p) parts.push_back(platform::path_to_utf8(part));
    keyed.emplace_back(std::move(parts), std::move(p));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  paths.clear();
  for (auto& k : keyed) paths.push_back(std::move(k.second));
}

// Whether `table` is a chat's message table. One whose columns cannot be read
// counts as one: the calls that read it then report the engine's error,
// instead of the chat going missing without a word.
bool is_message_table(const Connection& conn, const std::string& table) {
  if (table.size() <= 3 || !table.starts_with("Msg_")) return false;
  auto st = prepare(conn, "PRAGMA table_info(" + quote_identifier(table) + ")");
  if (!st) return false;
  bool has_content = false;
  bool has_time = false;
  for (;;) {
    const Step step = st->step();
    if (step == Step::Done) break;
    if (step == Step::Error) return true;
    std::string column = column::text_or_empty(*st, 1);
    if (equals_ascii_nocase(column, "message_content")) has_content = true;
    if (equals_ascii_nocase(column, "create_time")) has_time = true;
  }
  return has_content && has_time;
}

// The file's message tables; nothing when it cannot be opened or listed.
std::optional<std::unordered_set<std::string>> list_message_tables(const fs::path& file) {
  auto conn = open(file, OpenMode::ReadOnly);
  if (!conn) return std::nullopt;
  auto st = prepare(*conn, "SELECT name FROM sqlite_master WHERE type='table'");
  if (!st) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) break;
    if (s == Step::Error) return std::nullopt;
    auto name = column::text_required(*st, 0);
    if (name) names.push_back(std::move(name).value());
  }
  std::unordered_set<std::string> tables;
  for (const std::string& name : names) {
    if (is_message_table(*conn, name)) tables.insert(name);
  }
  return tables;
}

// Row id to user name, read strictly: any failure leaves the map empty.
Numbering read_numbering(const fs::path& file) {
  auto conn = open(file, OpenMode::ReadOnly);
  if (!conn) return {};
  auto st = prepare(*conn, "SELECT rowid, user_name FROM Name2Id");
  if (!st) return {};
  Numbering out;
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) break;
    if (s == Step::Error) return {};
    auto id = column::int_required(*st, 0);
    auto name = column::text_required(*st, 1);
    if (!id || !name) return {};
    out[*id] = std::move(name).value();
  }
  return out;
}

}  // namespace

std::string message_table_name(std::string_view user_name) { return "Msg_" + platform::md5_hex(user_name); }

void scan_databases(McpContext& ctx) {
  std::vector<fs::path> files = collect_databases(ctx.decrypted_dir);
  sort_paths(files);

  SessionIndex sessions;
  Name2IdMaps numberings;
  std::unordered_set<std::string> recorded;  // path + '\0' + table
  std::unordered_set<std::string> biz_paths;

  for (const fs::path& file : files) {
    const std::string name = utf8_file_name(file).value_or("");
    if (name.find("fts") != std::string::npos || name.find("resource") != std::string::npos) continue;
    auto tables = list_message_tables(file);
    if (!tables || tables->empty()) continue;

    const std::string db_path = platform::path_to_utf8(file);
    if (name.starts_with("biz_message")) biz_paths.insert(db_path);
    Numbering& numbering = numberings[db_path];
    numbering = read_numbering(file);
    for (const auto& [id, user_name] : numbering) {
      std::string table = message_table_name(user_name);
      if (tables->count(table) == 0) continue;
      std::string key = db_path;
      key.push_back('\0');
      key += table;
      if (!recorded.insert(std::move(key)).second) continue;
      sessions[user_name].push_back(TableRef{db_path, std::move(table)});
    }
  }

  BizOnlyTalkers biz_only;
  for (const auto& [talker, refs] : sessions) {
    bool all_biz = std::all_of(refs.begin(), refs.end(),
                               [&biz_paths](const TableRef& r) { return biz_paths.count(r.db_path) > 0; });
    if (all_biz) biz_only.insert(talker);
  }

  ctx.sessions = std::move(sessions);
  ctx.name2id = std::move(numberings);
  ctx.biz_only = std::move(biz_only);
  ctx.forget_directory();
}

}  // namespace morvane
