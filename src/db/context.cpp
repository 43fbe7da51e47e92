#include "db/context.h"

#include <algorithm>
#include <utility>

namespace morvane {

McpContext::McpContext(const std::filesystem::path& decrypted) : decrypted_dir(decrypted) {
  std::filesystem::path parent = decrypted.parent_path();
  message_all_path = (parent.empty() ? decrypted : parent) / "message_all.db";
}

void McpContext::set_own_wxid(std::optional<std::string> own, bool settled) {
  contacts_.own_wxid = std::move(own);
  own_wxid_unsettled_ = !settled;
}

bool McpContext::is_hidden(std::string_view talker) const {
  return std::binary_search(hidden_chats.begin(), hidden_chats.end(), talker, std::less<>());
}

}  // namespace morvane
