#include "mcp/catalogue.h"

#include <string>

#include "core/message_kind.h"
#include "core/timefmt.h"
#include "mcp/dispatch.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

using nlohmann::json;

// "每页条数，默认 {default}，上限 {cap}": the paging figures as the readers use them.
std::string per_page_text(PageLimits limits) {
  return "每页条数，默认 " + std::to_string(limits.per_page_default) + "，上限 " + std::to_string(limits.per_page_cap);
}

// The kind names a `kinds` argument takes: those replies print.
std::vector<std::string> kind_names() {
  // Copies each name into a string the spec owns. The begin and end come from separate calls, so
  // message_kind_names() must give the same container both times.
  return {message_kind_names().begin(), message_kind_names().end()};
}

// The kinds named here are examples; the schema's full list comes from kind_names(), so a new kind
// shows up there without an edit to this text.
std::string kinds_text() {
  return "只取这些类型的消息（可选，缺省=全部）：text 文本、image 图片、voice 语音、video 视频、file 文件、"
         "link_card 链接、quote 引用、call 通话、system 系统消息等";
}

// "around 之前的条数，默认 10，上限 100".
std::string around_count_text(const char* side) {
  // `side` lands in mid-sentence: "之前" gives "那一秒之前的条数". Starting from a std::string makes each +
  // a string append, as two bare literals cannot be added.
  return std::string("around 时：那一秒") + side + "的条数，默认 " + std::to_string(kAroundDefault) + "，上限 " +
         std::to_string(kAroundCap);
}

std::vector<ToolSpec> build_specs() {
  std::vector<ToolSpec> specs;
  specs.push_back(ToolSpec{
      .name = "search_group",
      .title = "查找会话",
      .description =
          "按名称模糊搜索微信会话（群聊/私聊），支持昵称、备注、本机名、拼音与拼音首字母。返回精确 talker "
          "ID——调用 get_messages / export_messages / get_stats 前必须先用本工具换算群名。重名会话会全部返回，"
          "拿不准时向用户确认。",
      .properties =
          {
              {"name", "string", "名称关键词（如「产品讨论组」「wangwu」「ww」）"},
              {"kind", "string", "会话类型：group=群聊（默认）、private=私聊、all=全部", {"group", "private", "all"}},
          },
      .required = {"name"},
      .hints = {},
      .failure_prefix = "会话检索失败: ",
      .run = &run_tool<read_search_group_args, search_group_tool>,
  });
  specs.push_back(ToolSpec{
      .name = "get_messages",
      .title = "读取会话消息",
      .description =
          "读取一个会话在指定时间段内的消息，分页返回（页内时间正序；page=1 是范围内最新的一段）。适合抽样浏览与定位；"
          "全量分析请改用 export_messages 导出文件后分段阅读，避免撑爆上下文。",
      .properties =
          {
              {"talker", "string", "会话 ID（search_group 返回的 talker，非群名）"},
              {"start", "string", "开始时间：2026-01-01 或 2026-01-01 12:30:00（可选）"},
              {"end", "string", "结束时间（可选；纯日期自动取当日 23:59:59）"},
              {"page", "integer", "页码，从 1 开始（默认 1）"},
              {"per_page", "integer", per_page_text(kGetMessagesPaging)},
              {"sender", "string", "按发送者 wxid 过滤（可选，来自消息里的 sender 字段）；「我」=只看本人发的"},
              {"kinds", "array", kinds_text(), kind_names()},
              {"around", "string",
               "读某条消息的上下文（可选）：传 search_messages 命中的 time，返回那一秒的全部消息及其前后各若干条，"
               "此时忽略 page/per_page"},
              {"before", "integer", around_count_text("之前")},
              {"after", "integer", around_count_text("之后")},
          },
      .required = {"talker"},
      .hints = {},
      .failure_prefix = "读取消息失败: ",
      .run = &run_tool<read_get_messages_args, get_messages_tool>,
  });
  specs.push_back(ToolSpec{
      .name = "search_messages",
      .title = "搜索消息",
      .description = "跨全部会话的全文搜索。支持复合语法：空格=任一命中（或）、+="
                     "同时包含（且）、括号分组，如「项目进度+验收」「会议 排期」。"
                     "问的是某个群/某个人/某类消息时，用 talker、sender、kinds 缩小范围，比事后翻页筛选准确得多；"
                     "给了范围时 keyword 可省略（列出范围内全部消息，最新在前）。要看命中前后的对话，"
                     "把命中的 talker 与 time 传给 get_messages 的 around。",
      .properties =
          {
              {"keyword", "string", "搜索词或复合表达式（给了 talker/sender/kinds 时可省略）"},
              {"talker", "string", "只搜这些会话（可选）：search_group 返回的 talker，多个用英文逗号分隔"},
              {"sender", "string", "只搜此人发的消息（可选）：命中里的 sender_wxid；「我」=本人发的"},
              {"kinds", "array", kinds_text(), kind_names()},
              {"start", "string", "开始时间（可选）"},
              {"end", "string", "结束时间（可选）"},
              {"page", "integer", "页码（默认 1）"},
              {"per_page", "integer", per_page_text(kSearchMessagesPaging)},
          },
      .required = {},
      .hints = {},
      .failure_prefix = "搜索失败: ",
      .run = &run_tool<read_search_messages_args, search_messages_tool>,
  });
  specs.push_back(ToolSpec{
      .name = "export_messages",
      .title = "导出会话消息",
      .description =
          "把一个会话在时间段内的全部消息导出成本地文件（时间正序），返回文件路径与统计。jsonl "
          "每行一个消息对象（结构化分析用），markdown 按天分组（阅读/总结用）。导出文件在 Morvane 数据目录 export/mcp/ "
          "下，之后可用文件读取方式分段分析，不要一次性读入。",
      .properties =
          {
              {"talker", "string", "会话 ID（search_group 返回的 talker）"},
              {"start", "string", "开始时间（可选，缺省=最早）"},
              {"end", "string", "结束时间（可选，缺省=最新）"},
              {"format", "string", "导出格式，默认 jsonl", {"jsonl", "markdown"}},
              {"kinds", "array", kinds_text(), kind_names()},
          },
      .required = {"talker"},
      // It writes a new file, named with the time of the export, into the
      // export directory and changes nothing else: each call adds a file.
      .hints = {.read_only = false, .destructive = false, .idempotent = false, .open_world = false},
      .failure_prefix = "读取消息失败: ",
      .run = &run_tool<read_export_messages_args, export_messages_tool>,
  });
  specs.push_back(ToolSpec{
      .name = "get_stats",
      .title = "统计消息概况",
      .description =
          "统计某个会话（消息总量、时间跨度、按天分布、群成员发言排行）或全局概况。拿到规模后再决定用 get_messages "
          "抽样还是 export_messages 全量导出。",
      .properties =
          {
              {"talker", "string", "会话 ID（可选；缺省=全局统计）"},
              {"start", "string", "开始时间（可选）"},
              {"end", "string", "结束时间（可选）"},
          },
      .required = {},
      .hints = {},
      .failure_prefix = "统计失败: ",
      .run = &run_tool<read_get_stats_args, get_stats_tool>,
  });
  return specs;
}

// A read-only tool such as get_stats gets two keys; export_messages, which writes a file, gets
// four.
json annotations(const ToolHints& hints) {
  json a = {{"openWorldHint", hints.open_world}, {"readOnlyHint", hints.read_only}};
  if (!hints.read_only) {
    a["destructiveHint"] = hints.destructive;
    a["idempotentHint"] = hints.idempotent;
  }
  return a;
}

json descriptor(const ToolSpec& spec, ProtocolVersion v) {
  // Starts as an object because a default json value is null. Its keys are kept sorted, so the
  // order of spec.properties does not carry over into the schema.
  json props = json::object();
  for (const ToolProperty& p : spec.properties) {
    json prop = {{"type", p.type}, {"description", p.description}};
    // For an array the allowed values belong to the items: `kinds` gets items.enum, while a plain
    // string such as `format` gets enum directly. An enum on the array itself would be compared
    // with the whole list.
    if (p.type == "array") {
      prop["items"] = {{"type", "string"}};
      if (!p.enumeration.empty()) prop["items"]["enum"] = p.enumeration;
    } else if (!p.enumeration.empty()) {
      prop["enum"] = p.enumeration;
    }
    props[p.name] = std::move(prop);
  }
  json schema = {{"type", "object"}, {"properties", std::move(props)}};
  // Left out when nothing is required, as for search_messages and get_stats: older JSON Schema
  // drafts do not allow an empty `required` array.
  if (!spec.required.empty()) schema["required"] = spec.required;
  // Every tool reads or writes times: each description names their clock.
  json d = {{"name", spec.name},
            {"description", spec.description + clock_sentence()},
            {"inputSchema", std::move(schema)}};
  if (has_tool_annotations(v)) {
    d["title"] = spec.title;
    d["annotations"] = annotations(spec.hints);
  }
  return d;
}

}  // namespace

std::string clock_sentence() { return "时间（参数与结果）均按 " + time_zone_label() + "。"; }

// The static is built once, on the first call, and C++ makes that initialisation thread-safe. The
// vector is const and never resized, so the pointers find_tool returns stay valid while the
// program runs.
const std::vector<ToolSpec>& tool_specs() {
  static const std::vector<ToolSpec> specs = build_specs();
  return specs;
}

const ToolSpec* find_tool(std::string_view name) {
  for (const ToolSpec& spec : tool_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

json tool_catalogue(ProtocolVersion v) {
  // Begins as an array so that the result is a JSON list, not null, whatever the table holds.
  json tools = json::array();
  for (const ToolSpec& spec : tool_specs()) tools.push_back(descriptor(spec, v));
  return tools;
}

}  // namespace morvane
