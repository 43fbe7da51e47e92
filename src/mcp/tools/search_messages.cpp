#include "mcp/tools/tools.h"

namespace morvane {

ToolResult search_messages_tool(McpContext&, const SearchMessagesArgs&) {
  return err(std::string("工具 search_messages 暂不可用"));
}

}  // namespace morvane
