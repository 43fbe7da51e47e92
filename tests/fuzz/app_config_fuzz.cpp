// The configuration reader on any bytes: it returns a record or an error
// text with its line and column, never both and never a crash. On text a
// JSON reader can judge (valid UTF-8, no byte-order mark, no NUL), it accepts
// exactly the objects whose known keys appear once each with their declared
// types, and reads the values that reader reads. (Where that reader refuses a
// number beyond the double range, there is nothing to compare.)
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace morvane;
using nlohmann::json;

namespace {

enum class Kind { String, StringArray, Bool, U32, F64 };

struct Key {
  const char* name;
  Kind kind;
};

constexpr Key kKeys[] = {
    {"data_dir", Kind::String},         {"data_root", Kind::String},
    {"my_wxid", Kind::String},          {"sns_capture_mode", Kind::String},
    {"sns_capture_whitelist", Kind::StringArray}, {"onboarding_done", Kind::Bool},
    {"config_version", Kind::U32},      {"image_v2_key", Kind::String},
    {"chat_file_auto_download", Kind::Bool}, {"stt_enabled", Kind::Bool},
    {"sns_hide_shares", Kind::Bool},    {"db_backup", Kind::String},
    {"db_backup_dir2", Kind::String},   {"task_log_anonymize", Kind::Bool},
    {"stats_anonymize", Kind::Bool},    {"sns_thumbnails", Kind::Bool},
    {"sns_thumb_scale", Kind::F64},     {"sns_page_size", Kind::U32},
    {"auto_update", Kind::Bool},        {"wal_live_sync", Kind::Bool},
    {"wal_live_interval_secs", Kind::U32},
    {"mcp_search_index", Kind::Bool},   {"mcp_search_index_dir", Kind::String},
    {"mcp_time_zone", Kind::String},    {"mcp_hidden_chats", Kind::StringArray},
};

// The record's value of `key` as JSON, to compare with what the reader read.
json field(const AppConfig& c, std::string_view key) {
  if (key == "data_dir") return c.data_dir;
  if (key == "data_root") return c.data_root;
  if (key == "my_wxid") return c.my_wxid;
  if (key == "sns_capture_mode") return c.sns_capture_mode;
  if (key == "sns_capture_whitelist") return c.sns_capture_whitelist;
  if (key == "onboarding_done") return c.onboarding_done;
  if (key == "config_version") return c.config_version;
  if (key == "image_v2_key") return c.image_v2_key;
  if (key == "chat_file_auto_download") return c.chat_file_auto_download;
  if (key == "stt_enabled") return c.stt_enabled;
  if (key == "sns_hide_shares") return c.sns_hide_shares;
  if (key == "db_backup") return c.db_backup;
  if (key == "db_backup_dir2") return c.db_backup_dir2;
  if (key == "task_log_anonymize") return c.task_log_anonymize;
  if (key == "stats_anonymize") return c.stats_anonymize;
  if (key == "sns_thumbnails") return c.sns_thumbnails;
  if (key == "sns_thumb_scale") return c.sns_thumb_scale;
  if (key == "sns_page_size") return c.sns_page_size;
  if (key == "auto_update") return c.auto_update;
  if (key == "wal_live_sync") return c.wal_live_sync;
  if (key == "mcp_search_index") return c.mcp_search_index;
  if (key == "mcp_search_index_dir") return c.mcp_search_index_dir;
  if (key == "mcp_time_zone") return c.mcp_time_zone;
  if (key == "mcp_hidden_chats") return c.mcp_hidden_chats;
  return c.wal_live_interval_secs;
}

bool has_type(const json& v, Kind kind) {
  switch (kind) {
    case Kind::String: return v.is_string();
    case Kind::StringArray:
      if (!v.is_array()) return false;
      for (const json& item : v) {
        if (!item.is_string()) return false;
      }
      return true;
    case Kind::Bool: return v.is_boolean();
    // "-0" is read as the signed integer 0.
    case Kind::U32:
      return (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFF) ||
             (v.is_number_integer() && v.get<std::int64_t>() == 0);
    case Kind::F64: return v.is_number() && std::isfinite(v.get<double>());
  }
  return false;
}

// The keys of the outermost object, duplicates included, as the reader meets them.
struct TopKeys : nlohmann::json_sax<json> {
  int depth = 0;
  std::vector<std::string> keys;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& k) override {
    if (depth == 1) keys.push_back(k);
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

bool has_duplicate_known_key(std::string_view text) {
  TopKeys sax;
  json::sax_parse(text, &sax, json::input_format_t::json, false);
  std::set<std::string> seen;
  for (const std::string& k : sax.keys) {
    bool known = false;
    for (const Key& key : kKeys) known = known || k == key.name;
    if (known && !seen.insert(k).second) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const Result<AppConfig, AppError> parsed = parse_app_config(text);
  if (!parsed.ok()) {
    const std::string e = parsed.error().text();
    FUZZ_CHECK(!e.empty() && is_valid_utf8(e), "the error is non-empty, valid UTF-8");
    FUZZ_CHECK(e.find(" at line ") != std::string::npos && e.find(" column ") != std::string::npos,
               "the error names its line and column");
  }

  if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return 0;
  }
  json dom(json::value_t::discarded);
  try {
    dom = json::parse(text);
  } catch (const json::exception& e) {
    // The JSON reader refuses numbers beyond the double range anywhere; the
    // configuration skips them, like any value, under unknown keys.
    if (std::string_view(e.what()).find("number overflow") != std::string_view::npos) return 0;
  }
  bool acceptable = !dom.is_discarded() && dom.is_object() && !has_duplicate_known_key(text);
  if (acceptable) {
    for (const Key& key : kKeys) {
      auto it = dom.find(key.name);
      if (it != dom.end() && !has_type(*it, key.kind)) acceptable = false;
    }
  }
  FUZZ_CHECK(parsed.ok() == acceptable, "accepted exactly when known keys appear once with their types");
  if (!parsed.ok()) return 0;

  const AppConfig defaults;
  for (const Key& key : kKeys) {
    auto it = dom.find(key.name);
    const json expected = it != dom.end() ? *it : field(defaults, key.name);
    FUZZ_CHECK(field(*parsed, key.name) == expected, "each key holds the value read, or its default");
  }
  return 0;
}
