#include "mcp/catalogue.h"

#include <initializer_list>
#include <string>

namespace morvane {
namespace {

using nlohmann::json;

struct Property {
  const char* name;
  const char* type;
  const char* description;
  std::initializer_list<const char*> enumeration = {};
};

json descriptor(const char* name, const char* description, std::initializer_list<Property> properties,
                std::initializer_list<const char*> required) {
  json props = json::object();
  for (const Property& p : properties) {
    json prop = {{"type", p.type}, {"description", p.description}};
    if (p.enumeration.size() > 0) {
      json values = json::array();
      for (const char* v : p.enumeration) values.push_back(v);
      prop["enum"] = std::move(values);
    }
    props[p.name] = std::move(prop);
  }
  json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (required.size() > 0) {
    json names = json::array();
    for (const char* r : required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

json tool_catalogue() {
  json tools = json::array();
  tools.push_back(descriptor(
      "search_group",
      "按名称模糊搜索微信会话（群聊/私聊），支持昵称、备注、本机名、拼音与拼音首字母。返回精确 talker "
      "ID——调用 get_messages / export_messages / get_stats 前必须先用本工具换算群名。重名会话会全部返回，"
      "拿不准时向用户确认。",
      {
          {"name", "string", "名称关键词（如「产品讨论组」「wangwu」「ww」）"},
          {"kind", "string", "会话类型：group=群聊（默认）、private=私聊、all=全部", {"group", "private", "all"}},
      },
      {"name"}));
  tools.push_back(descriptor(
      "get_messages",
      "读取一个会话在指定时间段内的消息，分页返回（页内时间正序；page=1 是范围内最新的一段）。适合抽样浏览与定位；"
      "全量分析请改用 export_messages 导出文件后分段阅读，避免撑爆上下文。",
      {
          {"talker", "string", "会话 ID（search_group 返回的 talker，非群名）"},
          {"start", "string", "开始时间：2026-01-01 或 2026-01-01 12:30:00（可选）"},
          {"end", "string", "结束时间（可选；纯日期自动取当日 23:59:59）"},
          {"page", "integer", "页码，从 1 开始（默认 1）"},
          {"per_page", "integer", "每页条数，默认 200，上限 500"},
          {"sender", "string", "按发送者 wxid 过滤（可选，来自消息里的 sender 字段）"},
      },
      {"talker"}));
  tools.push_back(descriptor(
      "search_messages",
      "跨全部会话的全文搜索。支持复合语法：空格=任一命中（或）、+=同时包含（且）、括号分组，如「项目进度+验收」「会议 排期」。",
      {
          {"keyword", "string", "搜索词或复合表达式"},
          {"start", "string", "开始时间（可选）"},
          {"end", "string", "结束时间（可选）"},
          {"page", "integer", "页码（默认 1）"},
          {"per_page", "integer", "每页条数，默认 50，上限 200"},
      },
      {"keyword"}));
  tools.push_back(descriptor(
      "export_messages",
      "把一个会话在时间段内的全部消息导出成本地文件（时间正序），返回文件路径与统计。jsonl "
      "每行一个消息对象（结构化分析用），markdown 按天分组（阅读/总结用）。导出文件在 Morvane 数据目录 export/mcp/ "
      "下，之后可用文件读取方式分段分析，不要一次性读入。",
      {
          {"talker", "string", "会话 ID（search_group 返回的 talker）"},
          {"start", "string", "开始时间（可选，缺省=最早）"},
          {"end", "string", "结束时间（可选，缺省=最新）"},
          {"format", "string", "导出格式，默认 jsonl", {"jsonl", "markdown"}},
      },
      {"talker"}));
  tools.push_back(descriptor(
      "get_stats",
      "统计某个会话（消息总量、时间跨度、按天分布、群成员发言排行）或全局概况。拿到规模后再决定用 get_messages "
      "抽样还是 export_messages 全量导出。",
      {
          {"talker", "string", "会话 ID（可选；缺省=全局统计）"},
          {"start", "string", "开始时间（可选）"},
          {"end", "string", "结束时间（可选）"},
      },
      {}));
  return tools;
}

}  // namespace morvane
