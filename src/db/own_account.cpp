#include "db/own_account.h"

#include <string_view>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/sqlite_columns.h"
#include "core/utf8.h"
#include "db/directory_loader.h"

namespace morvane {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Path components of a Windows-style path written with either separator.
std::vector<std::string_view> split_components(std::string_view path, std::string& storage) {
  storage.assign(path);
  for (char& c : storage) {
    if (c == '/') c = '\\';
  }
  while (!storage.empty() && storage.back() == '\\') storage.pop_back();
  std::vector<std::string_view> parts;
  std::string_view rest = storage;
  while (!rest.empty()) {
    const std::size_t sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    if (!part.empty()) parts.push_back(part);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return parts;
}

// Owners that are persons: a "wxid_" name longer than 14 bytes, or any other
// name without "@" that is not an official account nor "notifymessage".
bool looks_like_person(std::string_view owner) {
  if (owner.starts_with("wxid_")) return owner.size() > 14;
  return owner.find('@') == std::string_view::npos && !owner.starts_with("gh_") && owner != "notifymessage";
}

}  // namespace

std::optional<std::string> wxid_from_data_dir(std::string_view data_dir) {
  std::string storage;
  const std::vector<std::string_view> parts = split_components(data_dir, storage);
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!equals_ascii_nocase(parts[i], "xwechat_files") && !equals_ascii_nocase(parts[i], "wechat files")) continue;
    if (i + 1 >= parts.size()) return std::nullopt;
    std::string_view candidate = parts[i + 1];
    const std::size_t underscore = candidate.rfind('_');
    if (underscore != std::string_view::npos) {
      std::string_view suffix = candidate.substr(underscore + 1);
      bool hex = !suffix.empty() && suffix.size() <= 4;
      for (char c : suffix) hex = hex && is_hex_digit(c);
      if (hex) candidate = candidate.substr(0, underscore);
    }
    if (candidate.empty()) return std::nullopt;
    return std::string(candidate);
  }
  return std::nullopt;
}

Result<std::optional<std::string>, AppError> wxid_from_room_owners(const std::filesystem::path& decrypted_dir) {
  using Found = Result<std::optional<std::string>, AppError>;
  // Nothing from this source, unless the store failed.
  const auto nothing_unless_failed = [](const AppError& e) -> Found {
    if (is_store_failure(e)) return err(e);
    return std::optional<std::string>();
  };
  const auto contact_db = locate_contact_db(decrypted_dir);
  if (!contact_db) return std::optional<std::string>();
  auto conn = open(*contact_db, OpenMode::ReadOnly);
  if (!conn) return nothing_unless_failed(conn.error());
  auto st = prepare(*conn,
                    "SELECT owner, COUNT(*) FROM chat_room WHERE owner IS NOT NULL AND owner != '' "
                    "GROUP BY owner ORDER BY COUNT(*) DESC LIMIT 20");
  if (!st) return nothing_unless_failed(st.error());
  std::optional<std::string> chosen;
  for (;;) {
    const Step s = st->step();
    if (s == Step::Done) break;
    if (s == Step::Error) return err(st->error());
    auto owner = column::text_required(*st, 0);
    if (!owner || !looks_like_person(*owner)) continue;
    chosen = std::move(owner).value();
    break;
  }
  if (!chosen) return std::optional<std::string>();

  auto lookup = prepare(*conn, "SELECT username, nick_name, alias FROM contact WHERE username = ?1");
  if (!lookup) return nothing_unless_failed(lookup.error());
  if (auto bound = lookup->bind_text(1, *chosen); !bound) return nothing_unless_failed(bound.error());
  for (;;) {
    const Step s = lookup->step();
    if (s == Step::Done) break;
    if (s == Step::Error) return nothing_unless_failed(lookup->error());
  }
  return chosen;
}

Result<std::optional<std::string>, AppError> detect_own_wxid(std::string_view my_wxid, std::string_view data_dir,
                                                             const std::filesystem::path& decrypted_dir) {
  if (!my_wxid.empty()) return std::optional<std::string>(std::string(my_wxid));
  if (auto from_path = wxid_from_data_dir(data_dir)) return from_path;
  return wxid_from_room_owners(decrypted_dir);
}

}  // namespace morvane
