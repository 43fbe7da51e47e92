/*
 * Exposes the embedded image bytes as a view into static storage, valid for the whole run, and
 * encodes them anew on each URI call.
 */
#include "mcp/icon.h"

#include "core/platform.h"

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
  return std::string(kPrefix) + platform::base64(icon_png());
}

}  // namespace morvane
