/*
 * Derives the message_all.db path: /a/dec gives /a/message_all.db, while plain dec, having no
 * parent, gives dec/message_all.db.
 */
#include "db/context.h"

namespace morvane {

McpContext::McpContext(const std::filesystem::path& decrypted) : decrypted_dir(decrypted) {
  std::filesystem::path parent = decrypted.parent_path();
  message_all_path = (parent.empty() ? decrypted : parent) / "message_all.db";
}

}  // namespace morvane
