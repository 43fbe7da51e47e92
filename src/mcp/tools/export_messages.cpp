#include "mcp/tools/tools.h"

namespace morvane {

ToolResult export_messages_tool(McpContext&, const ExportMessagesArgs&) {
  return err(std::string("工具 export_messages 暂不可用"));
}

}  // namespace morvane
