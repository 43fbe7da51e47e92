// The tool dispatcher: selects one of the five tools by its exact name,
// reads the call's arguments by the rules every tool shares, and runs the
// tool, which writes its result object straight into the writer it is given.
// It never decides what a tool does and never turns a tool failure into a
// JSON-RPC error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.h"
#include "core/progress.h"
#include "core/result.h"
#include "db/context.h"
#include "mcp/json_writer.h"
#include "mcp/tools/tools.h"

namespace morvane {

// The writer for a tool result appended to `text`: indented by two spaces, a
// string that is not valid UTF-8 failing the result instead of being
// repaired, and `form` saying whether the result goes in as JSON text or as
// the contents of a JSON string.
JsonWriter result_writer(std::string& text, JsonWriter::Form form);

// Runs the tool `name` with `arguments` (any JSON value) and writes its result
// object into `out`, a result_writer. On failure returns the error text the
// client sees and leaves `out` as it was; a result holding text that is not
// valid UTF-8 fails with "结果序列化失败: {}". The tools that can take long
// (search_messages, export_messages, get_stats) report to `progress`.
[[nodiscard]] Status<std::string> dispatch_tool(const McpContext& ctx, std::string_view name,
                                                const nlohmann::json& arguments, JsonWriter& out,
                                                ProgressReporter& progress);
// The same, naming in `written` the file the tool wrote, if any.
[[nodiscard]] Status<std::string> dispatch_tool(const McpContext& ctx, std::string_view name,
                                                const nlohmann::json& arguments, JsonWriter& out,
                                                ProgressReporter& progress, std::optional<WrittenFile>& written);
[[nodiscard]] Status<std::string> dispatch_tool(const McpContext& ctx, std::string_view name,
                                                const nlohmann::json& arguments, JsonWriter& out);

// Reads a tool's arguments with `Read` and, when they could be read, runs
// `Tool` (given `progress` when it takes one). This is where an error becomes
// the text the client reads: an argument error and a tool's failure of its
// own (AppError::reply) as they are, a failure to read the store behind
// `failure_prefix`. What the tool wrote before failing is dropped; a result
// holding text that is not valid UTF-8 fails with "结果序列化失败: {}".
template <auto Read, auto Tool>
[[nodiscard]] Status<std::string> run_tool(const McpContext& ctx, const nlohmann::json& arguments, JsonWriter& out,
                                           ProgressReporter& progress, std::optional<WrittenFile>& written,
                                           std::string_view failure_prefix) {
  auto args = Read(arguments);
  if (!args) return err(args.error().text());
  const JsonWriter::Mark start = out.mark();
  Status<AppError> done = Unit{};
  if constexpr (std::is_invocable_v<decltype(Tool), const McpContext&, decltype(*args), JsonWriter&, ProgressReporter&,
                                    std::optional<WrittenFile>&>) {
    done = Tool(ctx, *args, out, progress, written);
  } else if constexpr (std::is_invocable_v<decltype(Tool), const McpContext&, decltype(*args), JsonWriter&,
                                           ProgressReporter&>) {
    done = Tool(ctx, *args, out, progress);
  } else {
    done = Tool(ctx, *args, out);
  }
  if (done.ok() && out.failed()) done = err(AppError::reply("结果序列化失败: " + out.failure()));
  if (done.ok()) return Unit{};
  out.rewind(start);
  written.reset();
  const AppError& e = done.error();
  return err(e.shown == AppError::Shown::Reply ? e.text() : std::string(failure_prefix) + e.text());
}

// The arguments of each tool, read in the tool's order; the first failing
// argument's error is returned and later ones are not read.
// Each error is a complete message of kind BadValue.
[[nodiscard]] Result<SearchGroupArgs, AppError> read_search_group_args(const nlohmann::json& args);
[[nodiscard]] Result<GetMessagesArgs, AppError> read_get_messages_args(const nlohmann::json& args);
[[nodiscard]] Result<SearchMessagesArgs, AppError> read_search_messages_args(const nlohmann::json& args);
[[nodiscard]] Result<ExportMessagesArgs, AppError> read_export_messages_args(const nlohmann::json& args);
[[nodiscard]] Result<GetStatsArgs, AppError> read_get_stats_args(const nlohmann::json& args);

// A string member as text: a JSON string unchanged, a JSON number as its JSON
// text; absent for anything else, a missing member, or non-object arguments.
std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view name);

// A string member trimmed of White_Space; `missing` is the error when it is
// absent or blank.
[[nodiscard]] Result<std::string, AppError> required_text_arg(const nlohmann::json& args, std::string_view name,
                                                              std::string_view missing);

// A time member: nullopt when absent or blank, else the parsed Unix seconds
// (a date alone means the day's last second for the member "end"). The error
// is the time parser's text unchanged.
[[nodiscard]] Result<std::optional<std::int64_t>, AppError> time_arg(const nlohmann::json& args, std::string_view name);

// A positive integer member: `fallback` when missing, values below `least`
// (0 or 1) read as `least`, values above `cap` read as `cap`. Any other value
// fails with "参数 {name} 必须是正整数" ("非负整数" when 0 is allowed).
[[nodiscard]] Result<std::uint32_t, AppError> integer_arg(const nlohmann::json& args, std::string_view name,
                                                          std::uint32_t fallback, std::uint32_t cap,
                                                          std::uint32_t least = 1);

// A list member: a JSON array of strings, or a string of items separated by
// ","; each item trimmed of White_Space, blank items dropped (so a blank or
// missing member is the empty list). Any other value fails with
// "参数 {name} 必须是字符串或字符串数组".
[[nodiscard]] Result<std::vector<std::string>, AppError> list_arg(const nlohmann::json& args, std::string_view name);

}  // namespace morvane
