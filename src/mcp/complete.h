// completion/complete: the values offered for a prompt argument or a
// variable of the resource template as the user types it. Chats come as
// search_group finds them, senders from the members of the chosen chat,
// days from the days that hold messages in it; up to 100 values, best first,
// with the total and whether more were left out. Hidden chats are never
// offered.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/context.h"
#include "mcp/rpc_error.h"

namespace morvane {

// The result of completion/complete for `params` ({"ref", "argument",
// "context"}): {"completion": {"hasMore", "total", "values"}}. A reference
// to no prompt or template, or an argument it does not have, is -32602; a
// store that fails is -32603.
[[nodiscard]] Result<nlohmann::json, RpcError> complete(const McpContext& ctx, const nlohmann::json& params);

}  // namespace morvane
