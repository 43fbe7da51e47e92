// The one table of the five tools: for each its name, title, Chinese
// description, argument schema, annotations, the words before its failures
// of reading, and runner (which reads the arguments by the shared rules and
// runs the tool). tools/list of every
// protocol version and the dispatcher both come from it. Constant data only;
// it never looks at the databases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/context.h"
#include "core/progress.h"
#include "core/result.h"
#include "mcp/json_writer.h"
#include "mcp/protocol.h"
#include "mcp/tools/tools.h"

namespace morvane {

// One argument as the schema shows it.
struct ToolProperty {
  std::string name;
  std::string type;  // "string", "integer", or "array" (of strings)
  std::string description;
  std::vector<std::string> enumeration = {};  // "enum", of the value or of an array's items, when not empty
};

// The behaviour hints clients read (from 2025-06-18 on). The last two matter
// only for a tool that is not read-only, and are written only for such a tool.
struct ToolHints {
  bool read_only = true;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;
};

// Reads the call's arguments (any JSON value) and runs the tool, which writes
// its result object into `out` (and names in `written` a file it wrote);
// returns the error text the client sees, a failure of the tool's reading
// behind `failure_prefix`.
using ToolRunner = Status<std::string> (*)(const McpContext& ctx, const nlohmann::json& arguments, JsonWriter& out,
                                           ProgressReporter& progress, std::optional<WrittenFile>& written,
                                           std::string_view failure_prefix);

struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  std::vector<ToolProperty> properties;  // in the order of the tool's arguments
  std::vector<std::string> required;
  ToolHints hints;
  // What the client reads before the text of a failure to read the store
  // ("读取消息失败: "); a tool's failures of its own say what failed.
  std::string failure_prefix;
  ToolRunner run = nullptr;
};

// The five tools in their fixed order: search_group, get_messages,
// search_messages, export_messages, get_stats.
const std::vector<ToolSpec>& tool_specs();

// The tool named exactly `name`, or null.
const ToolSpec* find_tool(std::string_view name);

// The array of tool descriptors that tools/list returns in version `v`:
// "description", "inputSchema" and "name"; from 2025-06-18 on also
// "annotations" and "title".
nlohmann::json tool_catalogue(ProtocolVersion v = ProtocolVersion::k2024_11_05);

// "时间（参数与结果）均按 {clock}。": the sentence that ends every tool
// description and the instructions, naming the clock of every time.
std::string clock_sentence();

}  // namespace morvane
