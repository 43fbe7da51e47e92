#include "index/index_identity.h"

#include <cstdio>

#include "core/platform.h"
#include "index/index_grams.h"

namespace morvane {

std::string index_store_identity(const std::filesystem::path& store, const std::vector<std::string>& hidden) {
  std::string identity = platform::path_to_utf8(store);
  if (hidden.empty()) return identity;
  // Each identifier with its length before it, so that no two lists give the same bytes.
  std::string listed;
  for (const std::string& talker : hidden) listed += std::to_string(talker.size()) + ":" + talker;
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(digest_bytes(listed, 0x48u)));
  return identity + "\nhidden " + digits;
}

std::filesystem::path store_of_index_identity(std::string_view identity) {
  return platform::path_from_utf8(std::string(identity.substr(0, identity.find('\n'))));
}

}  // namespace morvane
