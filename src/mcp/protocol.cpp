/*
 * Maps protocol versions to their wire text and back, and picks the one a handshake answers with.
 * The array drives both the lookup and the published list, so a new version needs an entry there
 * as well as a case in version_text. Lookup compares the whole text exactly.
 */
#include "mcp/protocol.h"

#include <array>

namespace morvane {
namespace {

constexpr std::array<ProtocolVersion, 4> kNewestFirst = {
    ProtocolVersion::k2026_07_28, ProtocolVersion::k2025_11_25, ProtocolVersion::k2025_06_18,
    ProtocolVersion::k2024_11_05};

constexpr ProtocolVersion kLatestHandshake = ProtocolVersion::k2025_11_25;

}  // namespace

std::string_view version_text(ProtocolVersion v) {
  switch (v) {
    case ProtocolVersion::k2024_11_05: return "2024-11-05";
    case ProtocolVersion::k2025_06_18: return "2025-06-18";
    case ProtocolVersion::k2025_11_25: return "2025-11-25";
    case ProtocolVersion::k2026_07_28: return "2026-07-28";
  }
  // Reached only by a value that is none of the enumerators.
  return "2024-11-05";
}

std::optional<ProtocolVersion> find_version(std::string_view text) {
  for (ProtocolVersion v : kNewestFirst) {
    if (version_text(v) == text) return v;
  }
  return std::nullopt;
}

std::span<const ProtocolVersion> supported_versions() { return kNewestFirst; }

// For example, null gives 2024-11-05 and "2025-06-18" gives itself, while "2026-07-28" is found
// but gives 2025-11-25, because a stateless version cannot be agreed by handshake.
ProtocolVersion negotiate_handshake(const nlohmann::json* requested) {
  if (!requested || !requested->is_string()) return ProtocolVersion::k2024_11_05;
  std::optional<ProtocolVersion> v = find_version(requested->get_ref<const std::string&>());
  if (!v || is_stateless(*v)) return kLatestHandshake;
  return *v;
}

}  // namespace morvane
