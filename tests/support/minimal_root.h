// The smallest data root the server starts on: config.json and an empty database/message_all.db, nothing else.
// Fuller histories come from the history writer.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace morvane::testsupport {

// Creates `root`/database/message_all.db (an empty SQLite database) and
// `root`/config.json holding `config` with "data_root" set to `root` unless
// `config` already has it. Returns the path of config.json.
std::filesystem::path write_minimal_root(const std::filesystem::path& root,
                                         nlohmann::json config = nlohmann::json::object());

}  // namespace morvane::testsupport
