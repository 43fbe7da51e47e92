// The scan of the account's decrypted message databases: which files hold
// which chat's message table, and how each file numbers its user names.
// It fills the context's SessionIndex, Name2IdMaps and BizOnlyTalkers once at
// startup; it never reports an error and never writes to a database.
#pragma once

#include <string>
#include <string_view>

#include "db/context.h"

namespace morvane {

// "Msg_" followed by the lowercase hexadecimal MD5 of the user name's bytes:
// the name of that user's message table in a decrypted database.
std::string message_table_name(std::string_view user_name);

// Walks ctx.decrypted_dir, replaces SessionIndex, Name2IdMaps and
// BizOnlyTalkers with what the readable databases hold, and empties the
// contact directory. Whatever cannot be read is skipped.
void scan_databases(McpContext& ctx);

}  // namespace morvane
