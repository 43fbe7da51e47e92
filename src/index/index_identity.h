// What a search index file records as the store it describes: the path of
// message_all.db and, when chats are hidden (mcp_hidden_chats), a digest of
// their list. An index built under another list, or none, is another store's
// and is written anew, so that it never serves rows of a chat hidden since;
// the identifiers themselves are never written into the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The path of `store` as UTF-8, followed by "\nhidden " and 16 hexadecimal
// digits of a digest of `hidden` (ascending, each once) when it is not empty.
std::string index_store_identity(const std::filesystem::path& store, const std::vector<std::string>& hidden);

// The store path that an identity names: the text before its first line feed.
std::filesystem::path store_of_index_identity(std::string_view identity);

}  // namespace morvane
