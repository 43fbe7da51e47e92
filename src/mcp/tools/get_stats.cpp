#include "mcp/tools/tools.h"

namespace morvane {

ToolResult get_stats_tool(McpContext&, const GetStatsArgs&) {
  return err(std::string("工具 get_stats 暂不可用"));
}

}  // namespace morvane
