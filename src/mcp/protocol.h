// The MCP protocol versions the server speaks and what each offers. The
// handshake versions (2024-11-05, 2025-06-18, 2025-11-25) are chosen once by
// `initialize` for the whole process; 2026-07-28 has no handshake: each
// request names it in params._meta. What a reply looks like in each version is
// left to the server and the catalogue; this module only names and orders them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

// Ordered oldest first, so that a feature is "from version X on".
enum class ProtocolVersion { k2024_11_05, k2025_06_18, k2025_11_25, k2026_07_28 };

// The _meta member of a request that names its version in 2026-07-28.
inline constexpr std::string_view kVersionMetaKey = "io.modelcontextprotocol/protocolVersion";
// The _meta member of such a request that holds the client's capabilities.
inline constexpr std::string_view kCapabilitiesMetaKey = "io.modelcontextprotocol/clientCapabilities";
// The _meta member of a 2026-07-28 result that names the server.
inline constexpr std::string_view kServerInfoMetaKey = "io.modelcontextprotocol/serverInfo";

// The version as written on the wire, such as "2025-06-18".
std::string_view version_text(ProtocolVersion v);

// The supported version written as `text`, if any.
std::optional<ProtocolVersion> find_version(std::string_view text);

// Every supported version, newest first: the list that server/discover and
// UnsupportedProtocolVersionError carry.
std::span<const ProtocolVersion> supported_versions();

// The version `initialize` answers with for the client's params.protocolVersion
// (`requested`, null when params or the member is missing): the requested one
// when it is a supported handshake version; 2024-11-05 when no string was
// sent; the latest handshake version for any other string.
ProtocolVersion negotiate_handshake(const nlohmann::json* requested);

// Whether requests of `v` carry their version and need no handshake.
constexpr bool is_stateless(ProtocolVersion v) { return v >= ProtocolVersion::k2026_07_28; }
// Whether tools carry a title and annotations (from 2025-06-18 on).
constexpr bool has_tool_annotations(ProtocolVersion v) { return v >= ProtocolVersion::k2025_06_18; }
// Whether icon objects name their type "mimeType" (from 2025-11-25 on); the
// versions before keep the server's first icon object, with "mime_type".
constexpr bool has_icon_mime_type(ProtocolVersion v) { return v >= ProtocolVersion::k2025_11_25; }

}  // namespace morvane
