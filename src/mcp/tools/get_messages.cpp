#include "mcp/tools/tools.h"

namespace morvane {

ToolResult get_messages_tool(McpContext&, const GetMessagesArgs&) {
  return err(std::string("工具 get_messages 暂不可用"));
}

}  // namespace morvane
