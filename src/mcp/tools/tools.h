// The five tools, each given its arguments already read by the dispatcher.
// A tool returns its result object, or the complete error text the client
// sees (with the tool's own prefix, such as "读取消息失败: ").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/result.h"

namespace morvane {

using ToolResult = Result<nlohmann::json, std::string>;

struct SearchGroupArgs {
  std::string name;   // trimmed, not empty
  std::string kind;   // as sent; "group" when absent
};

struct GetMessagesArgs {
  std::string talker;  // trimmed, not empty
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::uint32_t page = 1;
  std::uint32_t per_page = 200;
  std::optional<std::string> sender;  // absent when missing or white space only
};

struct SearchMessagesArgs {
  std::string keyword;  // trimmed, not empty
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::uint32_t page = 1;
  std::uint32_t per_page = 50;
};

struct ExportMessagesArgs {
  std::string talker;  // trimmed, not empty
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  bool markdown = false;  // exactly "markdown" was sent
};

struct GetStatsArgs {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::string talker;  // trimmed; empty selects the account-wide statistics
};

ToolResult search_group_tool(McpContext& ctx, const SearchGroupArgs& args);
ToolResult get_messages_tool(McpContext& ctx, const GetMessagesArgs& args);
ToolResult search_messages_tool(McpContext& ctx, const SearchMessagesArgs& args);
ToolResult export_messages_tool(McpContext& ctx, const ExportMessagesArgs& args);
ToolResult get_stats_tool(McpContext& ctx, const GetStatsArgs& args);

}  // namespace morvane
