// Loading the contact directory from contact.dec.db (McpContext::contacts(),
// defined here): the address book, each chat's message figures from
// message_all, and names for unnamed chat rooms built from their members.
// Also the chat's name as the tools show it, which needs the directory and
// the user's chat settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "db/context.h"
#include "core/result.h"

namespace morvane {

// decrypted_dir/contact/contact.dec.db when it exists, else
// decrypted_dir/contact.dec.db when it exists, else nothing (not an error).
std::optional<std::filesystem::path> locate_contact_db(const std::filesystem::path& decrypted_dir);

// The chat's name: "文件传输助手" for filehelper, else the user-given name of
// chat_meta.db (even when empty), else display_name, else fallback_name;
// a hidden chat gets fallback_name, as a chat that neither knows.
[[nodiscard]] Result<std::string, AppError> session_display_name(const McpContext& ctx, std::string_view talker);

// session_display_name, or the talker itself when the name cannot be found;
// an error only when the store fails.
[[nodiscard]] Result<std::string, AppError> session_name_or_talker(const McpContext& ctx, std::string_view talker);

}  // namespace morvane
