#include "mcp/icon.h"

#include <openssl/evp.h>

namespace morvane {
namespace {

constexpr unsigned char kIconPng[] = {
#include "mcp/icon.inc"
};

}  // namespace

std::string_view icon_png() {
  return std::string_view(reinterpret_cast<const char*>(kIconPng), sizeof kIconPng);
}

std::string icon_data_uri() {
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  std::string out(kPrefix);
  std::size_t encoded = 4 * ((sizeof kIconPng + 2) / 3);
  out.resize(kPrefix.size() + encoded + 1);  // EVP_EncodeBlock writes a terminating NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + kPrefix.size()), kIconPng,
                          static_cast<int>(sizeof kIconPng));
  out.resize(kPrefix.size() + static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

}  // namespace morvane
