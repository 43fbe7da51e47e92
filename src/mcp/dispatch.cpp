#include "mcp/dispatch.h"

#include <limits>
#include <string>
#include <utility>

#include "core/message_kind.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "mcp/catalogue.h"

namespace morvane {
namespace {

using nlohmann::json;

// Shared by get_messages and export_messages, which need one chat; search_messages and get_stats
// take `talker` as optional.
constexpr std::string_view kMissingTalker = "缺少 talker 参数（先调用 search_group 获取）";
constexpr std::string_view kMissingKeyword = "缺少 keyword 参数";
constexpr std::string_view kMissingName = "缺少 name 参数（要找的群名/昵称关键词）";

// An argument that cannot be used, as the client reads it.
AppError bad_argument(std::string_view text) { return AppError::message(std::string(text), ErrorKind::BadValue); }

// The member `name` of object arguments, or null.
const json* member(const json& args, std::string_view name) {
  // Arguments that are not an object, such as null or an array, count as having no members:
  // optional fields take their defaults and required ones are reported missing. The pointer
  // returned below points into `args`.
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> string_arg(const json& args, std::string_view name) {
  const json* v = member(args, name);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // A number is taken as its JSON text, so 123 reads as "123". Null, booleans, arrays and objects
  // count as absent.
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

Result<std::string, AppError> required_text_arg(const json& args, std::string_view name, std::string_view missing) {
  std::optional<std::string> text = string_arg(args, name);
  if (!text) return err(bad_argument(missing));
  std::string_view trimmed = trim_ws(*text);
  if (trimmed.empty()) return err(bad_argument(missing));
  return std::string(trimmed);
}

Result<std::optional<std::int64_t>, AppError> time_arg(const json& args, std::string_view name) {
  std::optional<std::string> text = string_arg(args, name);
  if (!text || trim_ws(*text).empty()) return std::optional<std::int64_t>();
  MORVANE_ASSIGN_OR_RETURN(const std::int64_t t, parse_time(*text, name == "end"));
  return std::optional<std::int64_t>(t);
}

Result<std::uint32_t, AppError> integer_arg(const json& args, std::string_view name, std::uint32_t fallback,
                                            std::uint32_t cap, std::uint32_t least) {
  const json* v = member(args, name);
  if (!v) return fallback;
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    // Only values built in code land here; the JSON reader gives every
    // non-negative integer as unsigned.
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else if (v->is_number_float() && v->get<double>() >= 18446744073709551616.0) {
    // The JSON reader keeps integers beyond 64 bits only as floating point;
    // they are far above every cap.
    n = std::numeric_limits<std::uint64_t>::max();
  } else {
    return err(bad_argument("参数 " + std::string(name) + (least == 0 ? " 必须是非负整数" : " 必须是正整数")));
  }
  if (n < least) return least;
  if (n > cap) return cap;
  return static_cast<std::uint32_t>(n);
}

namespace {

// `start`, then `end`; the first that cannot be parsed decides the error.
Status<AppError> read_range(const json& args, std::optional<std::int64_t>& start, std::optional<std::int64_t>& end) {
  MORVANE_ASSIGN_OR_RETURN(auto s, time_arg(args, "start"));
  MORVANE_ASSIGN_OR_RETURN(auto e, time_arg(args, "end"));
  start = s;
  end = e;
  return Unit{};
}

// `page` (default 1), then `per_page` with the tool's default and cap.
Status<AppError> read_paging(const json& args, PageLimits limits, std::uint32_t& page, std::uint32_t& per_page) {
  MORVANE_ASSIGN_OR_RETURN(auto p, integer_arg(args, "page", 1, kPageCap));
  MORVANE_ASSIGN_OR_RETURN(auto n, integer_arg(args, "per_page", limits.per_page_default, limits.per_page_cap));
  page = p;
  per_page = n;
  return Unit{};
}

}  // namespace

Result<std::vector<std::string>, AppError> list_arg(const json& args, std::string_view name) {
  std::vector<std::string> out;
  auto take = [&out](std::string_view text) {
    for (;;) {
      const std::size_t comma = text.find(',');
      if (std::string_view item = trim_ws(text.substr(0, comma)); !item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  };
  const json* v = member(args, name);
  if (v == nullptr || v->is_null()) return out;
  if (v->is_array()) {
    for (const json& item : *v) {
      if (!item.is_string()) return err(bad_argument("参数 " + std::string(name) + " 必须是字符串或字符串数组"));
      take(item.get_ref<const std::string&>());
    }
    return out;
  }
  std::optional<std::string> text = string_arg(args, name);
  if (!text) return err(bad_argument("参数 " + std::string(name) + " 必须是字符串或字符串数组"));
  take(*text);
  return out;
}

namespace {

// `kinds`, each a kind name that replies print.
Result<std::vector<std::string>, AppError> read_kinds(const json& args) {
  MORVANE_ASSIGN_OR_RETURN(auto kinds, list_arg(args, "kinds"));
  for (const std::string& kind : kinds) {
    if (known_kind(kind)) continue;
    std::string names;
    for (std::string_view known : message_kind_names()) names += (names.empty() ? "" : ", ") + std::string(known);
    return err(bad_argument("未知的消息类型 \"" + kind + "\"。可选：" + names));
  }
  return kinds;
}

// A filter by sender: used as sent; only a blank one means no filter.
std::optional<std::string> read_sender(const json& args) {
  std::optional<std::string> sender = string_arg(args, "sender");
  if (sender && trim_ws(*sender).empty()) return std::nullopt;
  return sender;
}

}  // namespace

Result<SearchGroupArgs, AppError> read_search_group_args(const json& args) {
  SearchGroupArgs a;
  auto name = required_text_arg(args, "name", kMissingName);
  MORVANE_TRY(name);
  a.name = std::move(name.value());
  a.kind = string_arg(args, "kind").value_or("group");
  return a;
}

Result<GetMessagesArgs, AppError> read_get_messages_args(const json& args) {
  GetMessagesArgs a;
  auto talker = required_text_arg(args, "talker", kMissingTalker);
  MORVANE_TRY(talker);
  a.talker = std::move(talker.value());
  MORVANE_TRY(read_range(args, a.start, a.end));
  MORVANE_TRY(read_paging(args, kGetMessagesPaging, a.page, a.per_page));
  a.sender = read_sender(args);
  MORVANE_ASSIGN_OR_RETURN(a.kinds, read_kinds(args));
  MORVANE_ASSIGN_OR_RETURN(auto point, time_arg(args, "around"));
  if (point) {
    MORVANE_ASSIGN_OR_RETURN(auto before, integer_arg(args, "before", kAroundDefault, kAroundCap, 0));
    MORVANE_ASSIGN_OR_RETURN(auto after, integer_arg(args, "after", kAroundDefault, kAroundCap, 0));
    a.around = AroundWindow{.point = *point, .before = before, .after = after};
  }
  return a;
}

Result<SearchMessagesArgs, AppError> read_search_messages_args(const json& args) {
  SearchMessagesArgs a;
  MORVANE_ASSIGN_OR_RETURN(a.scope.talkers, list_arg(args, "talker"));
  a.scope.sender = read_sender(args);
  MORVANE_ASSIGN_OR_RETURN(a.scope.kinds, read_kinds(args));
  // Without a scope a keyword is needed; within one it may be left out.
  if (std::optional<std::string> keyword = string_arg(args, "keyword")) a.keyword = std::string(trim_ws(*keyword));
  if (a.keyword.empty() && a.scope.empty()) return err(bad_argument(kMissingKeyword));
  MORVANE_TRY(read_range(args, a.start, a.end));
  MORVANE_TRY(read_paging(args, kSearchMessagesPaging, a.page, a.per_page));
  return a;
}

Result<ExportMessagesArgs, AppError> read_export_messages_args(const json& args) {
  ExportMessagesArgs a;
  auto talker = required_text_arg(args, "talker", kMissingTalker);
  MORVANE_TRY(talker);
  a.talker = std::move(talker.value());
  MORVANE_TRY(read_range(args, a.start, a.end));
  a.markdown = string_arg(args, "format") == "markdown";
  MORVANE_ASSIGN_OR_RETURN(a.kinds, read_kinds(args));
  return a;
}

Result<GetStatsArgs, AppError> read_get_stats_args(const json& args) {
  GetStatsArgs a;
  MORVANE_TRY(read_range(args, a.start, a.end));
  if (std::optional<std::string> talker = string_arg(args, "talker")) a.talker = std::string(trim_ws(*talker));
  return a;
}

// Callers choose only the form; layout and the handling of bad text are fixed here, so results
// share them.
JsonWriter result_writer(std::string& text, JsonWriter::Form form) {
  return JsonWriter(text,
                    {.layout = JsonWriter::Layout::Indented, .form = form, .bad_text = JsonWriter::BadText::Fail});
}

Status<std::string> dispatch_tool(const McpContext& ctx, std::string_view name, const json& arguments,
                                  JsonWriter& out) {
  ProgressReporter unheard;
  return dispatch_tool(ctx, name, arguments, out, unheard);
}

Status<std::string> dispatch_tool(const McpContext& ctx, std::string_view name, const json& arguments, JsonWriter& out,
                                  ProgressReporter& progress) {
  std::optional<WrittenFile> written;
  return dispatch_tool(ctx, name, arguments, out, progress, written);
}

Status<std::string> dispatch_tool(const McpContext& ctx, std::string_view name, const json& arguments, JsonWriter& out,
                                  ProgressReporter& progress, std::optional<WrittenFile>& written) {
  if (const ToolSpec* tool = find_tool(name)) {
    return tool->run(ctx, arguments, out, progress, written, tool->failure_prefix);
  }
  std::string names;
  for (const ToolSpec& spec : tool_specs()) names += (names.empty() ? "" : " / ") + spec.name;
  return err("未知工具 \"" + std::string(name) + "\"。可用工具：" + names);
}

}  // namespace morvane
