#include "mcp/tools/tools.h"

namespace morvane {

ToolResult search_group_tool(McpContext&, const SearchGroupArgs&) {
  return err(std::string("工具 search_group 暂不可用"));
}

}  // namespace morvane
