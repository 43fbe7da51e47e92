// Loading the contact directory from contact.dec.db into the context, once:
// the address book, each chat's message figures from message_all, and names
// for unnamed chat rooms built from their members. Also the chat's name as the
// tools show it, which needs the directory and the user's chat settings.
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

// Fills the context's directory once (a no-op when it holds entries), after
// settling the own identifier when startup could not. Fails, leaving it
// empty, when the contact list cannot be read or a store failure (see
// is_store_failure) interrupts the own identifier, the message figures or
// the room names.
[[nodiscard]] Status<AppError> load_directory(McpContext& ctx);

// The chat's name: "文件传输助手" for filehelper, else the user-given name of
// chat_meta.db (even when empty), else display_name, else fallback_name;
// a hidden chat gets fallback_name, as a chat that neither knows.
[[nodiscard]] Result<std::string, AppError> session_display_name(McpContext& ctx, std::string_view talker);

}  // namespace morvane
