// Resources: the export files as "morvane://export/<file name>", and one
// chat on one day as "morvane://chat/{chat}/{date}" (Markdown, as an export
// writes it). resources/list lists the export folder's files newest first,
// a page at a time; resources/read returns a file or a day as text when it
// is at most kResourceTextLimit bytes, and an error naming the limit
// otherwise (never part of it). A URI is the client's input: it only ever
// names a file directly in the export folder whose name has the exact shape
// of an export's name and which holds what an export writes; a hidden
// chat's export is never listed nor read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/context.h"
#include "mcp/export_file.h"
#include "mcp/prompts.h"
#include "mcp/protocol.h"
#include "mcp/rpc_error.h"

namespace morvane {

// The most that resources/read returns: 256 KiB of text.
inline constexpr std::uint64_t kResourceTextLimit = 262144;
// Resources per page of resources/list.
inline constexpr std::size_t kResourcePage = 50;
// The template of one chat on one day.
inline constexpr std::string_view kChatDayTemplate = "morvane://chat/{chat}/{date}";

// "morvane://export/" + the file name.
std::string export_resource_uri(std::string_view file_name);

// The MIME type of an export of `format`: text/markdown or application/jsonl.
const char* export_mime_type(ExportFormat format);

// What the template's variable `name` names ("chat", "date"); nothing for
// any other name.
std::optional<ArgumentKind> template_variable_kind(std::string_view name);

// The "resourceTemplates" array of resources/templates/list in version `v`.
nlohmann::json resource_templates(ProtocolVersion v);

// The result of resources/list for `params` (an optional "cursor"):
// "resources" and, when more follow, "nextCursor". A cursor that this
// server did not give is -32602.
[[nodiscard]] Result<nlohmann::json, RpcError> list_resources(const McpContext& ctx, const nlohmann::json& params,
                                                              ProtocolVersion v);

// What resources/read returned, and how long a client may keep it.
struct ReadResource {
  nlohmann::json result;  // {"contents": [...]}
  std::int64_t ttl_ms = 0;
};

// The result of resources/read for `params` ({"uri"}). A URI that names no
// resource is "Resource not found" (-32002, from 2026-07-28 on -32602); one
// larger than the limit is -32602 naming the limit; a store that fails is
// -32603.
[[nodiscard]] Result<ReadResource, RpcError> read_resource(const McpContext& ctx, const nlohmann::json& params,
                                                           ProtocolVersion v);

}  // namespace morvane
