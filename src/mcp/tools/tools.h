// The five tools, each given its arguments already read by the dispatcher.
// A tool writes its result object, members in the order of their names, or
// returns the error: one of reading the store, which the dispatcher shows
// behind the tool's failure prefix from the catalogue ("读取消息失败: "), or
// the whole text of a failure of its own (AppError::reply). The dispatcher
// then drops whatever the tool wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/message_condition.h"
#include "core/progress.h"
#include "core/result.h"
#include "db/context.h"
#include "mcp/json_writer.h"

namespace morvane {

using ToolStatus = Status<AppError>;

// A file a tool wrote into the export directory: the reply links to it as a
// resource (from 2025-06-18 on).
struct WrittenFile {
  std::string name;  // the file name in the export directory
  std::uint64_t bytes = 0;
  bool markdown = false;
};

// The paging of a tool that pages: `per_page` when the client sends none, and
// the most it may be (a larger one reads as this). The catalogue's texts and
// the argument readers both take them from here.
struct PageLimits {
  std::uint32_t per_page_default;
  std::uint32_t per_page_cap;
};
inline constexpr PageLimits kGetMessagesPaging{200, 500};
inline constexpr PageLimits kSearchMessagesPaging{50, 200};
// The highest page any tool reads; a larger one reads as this.
inline constexpr std::uint32_t kPageCap = 1000000;

struct SearchGroupArgs {
  std::string name;   // trimmed, not empty
  std::string kind;   // as sent; "group" when absent
};

// The window get_messages reads around a moment: the messages of that
// second, and `before` older and `after` newer ones. The counts' default and
// the most each may be.
struct AroundWindow {
  std::int64_t point = 0;
  std::uint32_t before = 10;
  std::uint32_t after = 10;
};
inline constexpr std::uint32_t kAroundDefault = 10;
inline constexpr std::uint32_t kAroundCap = 100;

struct GetMessagesArgs {
  std::string talker;  // trimmed, not empty
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::uint32_t page = 1;
  std::uint32_t per_page = kGetMessagesPaging.per_page_default;
  std::optional<std::string> sender;  // absent when missing or white space only
  std::vector<std::string> kinds;     // kind names; every kind when empty
  std::optional<AroundWindow> around;  // set: the window, in place of a page
};

struct SearchMessagesArgs {
  std::string keyword;  // trimmed; empty only when the scope is not
  MessageScope scope;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::uint32_t page = 1;
  std::uint32_t per_page = kSearchMessagesPaging.per_page_default;
};

struct ExportMessagesArgs {
  std::string talker;  // trimmed, not empty
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  bool markdown = false;  // exactly "markdown" was sent
  std::vector<std::string> kinds;  // kind names; every kind when empty
};

struct GetStatsArgs {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::string talker;  // trimmed; empty selects the account-wide statistics
};

ToolStatus search_group_tool(const McpContext& ctx, const SearchGroupArgs& args, JsonWriter& out);
ToolStatus get_messages_tool(const McpContext& ctx, const GetMessagesArgs& args, JsonWriter& out);
// The three tools that can take long tell `progress` how far they have got.
ToolStatus search_messages_tool(const McpContext& ctx, const SearchMessagesArgs& args, JsonWriter& out,
                                ProgressReporter& progress);
// export_messages also says which file it wrote.
ToolStatus export_messages_tool(const McpContext& ctx, const ExportMessagesArgs& args, JsonWriter& out,
                                ProgressReporter& progress, std::optional<WrittenFile>& written);
ToolStatus get_stats_tool(const McpContext& ctx, const GetStatsArgs& args, JsonWriter& out, ProgressReporter& progress);

// The range member of the results that take a time range: an object of "end"
// and "start", each the bound as a date and time, or null when unbounded.
void write_range(JsonWriter& out, std::optional<std::int64_t> start, std::optional<std::int64_t> end);

// The member "time_zone" of the results that carry times: the clock they
// are in (time_zone_label), written only when it is not UTC, so that results
// under UTC keep their members.
void write_time_zone(JsonWriter& out);

}  // namespace morvane
