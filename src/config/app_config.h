// AppConfig: the record read from the config.json that the desktop
// application writes and this server shares. Every key the application
// writes is declared with its strict type; unknown keys are skipped.
// The server uses data_dir, data_root, my_wxid and its own keys (the search
// index, the clock, the hidden chats); image_v2_key is accepted and never logged or passed on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/result.h"

namespace morvane {

struct AppConfig {
  std::string data_dir;
  std::string data_root;
  std::string my_wxid;
  std::string sns_capture_mode;
  std::vector<std::string> sns_capture_whitelist;
  bool onboarding_done = false;
  std::uint32_t config_version = 1;
  std::string image_v2_key;
  bool chat_file_auto_download = true;
  bool stt_enabled = true;
  bool sns_hide_shares = false;
  std::string db_backup = "weekly";
  std::string db_backup_dir2;
  bool task_log_anonymize = false;
  bool stats_anonymize = false;
  bool sns_thumbnails = true;
  double sns_thumb_scale = 1.0;
  std::uint32_t sns_page_size = 20;
  bool auto_update = true;
  bool wal_live_sync = true;
  std::uint32_t wal_live_interval_secs = 2;
  // This server's own keys: the search index on or off, and the folder for
  // its files (empty: the user's cache directory).
  bool mcp_search_index = true;
  std::string mcp_search_index_dir;
  // The clock of the times in replies and arguments: "UTC" (empty is UTC
  // too), "local" or an offset such as "+08:00".
  std::string mcp_time_zone;
  // Chats (talker identifiers) that no reply, file or index may show. A
  // value that is not a list of strings makes the whole file unreadable, so
  // that the server never starts with them shown.
  std::vector<std::string> mcp_hidden_chats;
};

// Parses the file's text (leading U+FEFF already removed). The error is the
// reader's description with its line and column.
[[nodiscard]] Result<AppConfig, AppError> parse_app_config(std::string_view text);

}  // namespace morvane
