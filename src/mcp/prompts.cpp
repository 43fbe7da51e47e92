#include "mcp/prompts.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/timefmt.h"
#include "core/utf8.h"
#include "db/chat_lookup.h"
#include "db/completion.h"
#include "mcp/dispatch.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

using nlohmann::json;

// A first page goes into the prompt when its text is at most this long.
constexpr std::size_t kEmbedBytes = 32768;
constexpr std::uint32_t kEmbedMessages = 100;
constexpr std::uint32_t kEmbedHits = 50;
// Up to this many messages the model reads them with get_messages; beyond,
// it exports them.
constexpr std::uint32_t kReadAtMost = 500;
// What 近况 looks back over when no start is given: the days up to the
// chat's newest message.
constexpr std::int64_t kRecentDays = 7;

PromptArgument chat_argument() {
  return {"chat", "会话", "会话名称、备注、拼音或拼音首字母（如「zxq」），或 search_group 返回的 talker", true,
          ArgumentKind::Chat};
}

std::vector<PromptSpec> build_specs() {
  return {
      PromptSpec{
          .name = "summarize_chat",
          .title = "总结会话",
          .description = "总结一个会话在某段时间的内容：先看消息量，再分页读取或导出，最后归纳话题、结论与待办。",
          .arguments =
              {
                  chat_argument(),
                  {"start", "开始日期", "开始时间（可选）：2026-01-01 或 2026-01-01 12:30:00", false, ArgumentKind::Day},
                  {"end", "结束日期", "结束时间（可选；纯日期取当日 23:59:59）", false, ArgumentKind::Day},
              },
      },
      PromptSpec{
          .name = "what_someone_said",
          .title = "某人说过什么",
          .description = "找出某人在一个会话里说过的话（可限定话题），按时间整理并附上下文。",
          .arguments =
              {
                  chat_argument(),
                  {"sender", "发言人", "这个会话里的发言人：名称、拼音或首字母；「我」=本人", true, ArgumentKind::Sender},
                  {"topic", "话题", "话题关键词（可选，用 search_messages 的语法：空格=或，+=且）", false,
                   ArgumentKind::Text},
              },
      },
      PromptSpec{
          .name = "recent_updates",
          .title = "近况",
          .description = "一个会话最近在聊什么：从某天起的新消息，按时间概括要事、决定和等你处理的事。",
          .arguments =
              {
                  chat_argument(),
                  {"since", "从哪天起", "从哪天起（可选；缺省为最后一条消息前 7 天）", false, ArgumentKind::Day},
              },
      },
  };
}

// The prompt's arguments as given: each a string; a required one not blank.
Result<std::vector<std::optional<std::string>>, RpcError> read_arguments(const PromptSpec& spec,
                                                                        const json& params) {
  const json* given = nullptr;
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return err(invalid_params("arguments 必须是对象"));
    given = &*a;
  }
  std::vector<std::optional<std::string>> out;
  for (const PromptArgument& arg : spec.arguments) {
    std::optional<std::string> value;
    if (given) {
      if (auto v = given->find(arg.name); v != given->end() && !v->is_null()) {
        if (!v->is_string()) return err(invalid_params("参数 " + arg.name + " 必须是字符串"));
        if (std::string_view t = trim_ws(v->get_ref<const std::string&>()); !t.empty()) value = std::string(t);
      }
    }
    if (arg.required && !value) {
      return err(invalid_params("缺少参数 " + arg.name + "（" + arg.title + "）", json{{"argument", arg.name}}));
    }
    out.push_back(std::move(value));
  }
  return out;
}

// A time argument as the tools read it.
Result<std::optional<std::int64_t>, RpcError> read_time(const std::optional<std::string>& text, bool end_of_day) {
  if (!text) return std::optional<std::int64_t>();
  auto t = parse_time(*text, end_of_day);
  if (!t) return err(invalid_params(t.error().text()));
  return std::optional<std::int64_t>(*t);
}

// `，name="value"` as the steps write an argument.
std::string arg_text(std::string_view name, std::string_view value) {
  return "，" + std::string(name) + "=\"" + std::string(value) + "\"";
}

std::string range_args(std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  std::string out;
  if (start) out += arg_text("start", format_datetime(*start));
  if (end) out += arg_text("end", format_datetime(*end));
  return out;
}

// "从 A 到 B", "从 A 起", "到 B 为止", or "全部时间".
std::string period_text(std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  if (start && end) return "从 " + format_datetime(*start) + " 到 " + format_datetime(*end);
  if (start) return "从 " + format_datetime(*start) + " 起";
  if (end) return "到 " + format_datetime(*end) + " 为止";
  return "全部时间";
}

// The steps that read a chat's messages in a range: the size, then pages or an export.
std::string reading_steps(const std::string& talker, const std::string& range) {
  const std::string t = arg_text("talker", talker).substr(std::string_view("，").size());
  return "1. get_stats（" + t + range + "）看这段时间有多少条消息；\n"
         "2. 不超过 " + std::to_string(kReadAtMost) + " 条时用 get_messages（" + t + range +
         "，per_page=" + std::to_string(kReadAtMost) +
         "）读取，page=1 是最新的一段，页码增大则更早；更多时用 export_messages（" + t + range +
         "，format=\"markdown\"）导出，再分段阅读文件（每次 500~2000 行），不要一次读入。\n";
}

// What the model is told when the chat cannot be settled: find it first.
std::string find_chat_first(std::string_view typed) {
  return "用户说的会话是「" + std::string(typed) + "」，还没有对应到唯一的会话。先调用 search_group（name=\"" +
         std::string(typed) + "\"，kind=\"all\"）找到它；有多个结果时向用户确认是哪一个，没有结果时告诉用户，"
         "再用它的 talker 代替下面的 <talker>：\n";
}

json text_message(std::string text) {
  return json{{"content", {{"text", std::move(text)}, {"type", "text"}}}, {"role", "user"}};
}

// The tool's result text when it succeeds and is small enough to go into the prompt.
template <class Run>
std::optional<std::string> small_result(Run&& run) {
  std::string text;
  JsonWriter out = result_writer(text, JsonWriter::Form::Plain);
  if (!run(out).ok() || out.failed() || text.size() > kEmbedBytes) return std::nullopt;
  return text;
}

// The first page of get_messages over the range, when small enough; and
// whether it already holds every message of the range.
struct Embedded {
  std::string text;
  bool whole = false;
};

std::optional<Embedded> first_page(const McpContext& ctx, const std::string& talker, std::optional<std::int64_t> start,
                                   std::optional<std::int64_t> end) {
  GetMessagesArgs args;
  args.talker = talker;
  args.start = start;
  args.end = end;
  args.per_page = kEmbedMessages;
  auto text = small_result([&](JsonWriter& out) { return get_messages_tool(ctx, args, out); });
  if (!text) return std::nullopt;
  const json page = json::parse(*text, nullptr, false);
  const bool whole = page.is_object() && page.value("has_more", true) == false;
  return Embedded{std::move(*text), whole};
}

// Adds the prompt's text to `messages` and, when a first page of
// get_messages was embedded, a line saying so (`use`: what the model is asked
// to do with a whole period) and the page itself.
void with_first_page(json& messages, std::string text, const std::optional<Embedded>& page, std::string_view use) {
  if (page) {
    text += page->whole ? "\n下面附上 get_messages 第 1 页，已是这段时间的全部消息，可以直接" + std::string(use) + "。"
                        : "\n下面附上 get_messages 第 1 页（最新的 " + std::to_string(kEmbedMessages) +
                              " 条），先从它读起。";
  }
  messages.push_back(text_message(std::move(text)));
  if (page) {
    messages.push_back(text_message(std::string("get_messages 第 1 页的结果") +
                                    (page->whole ? "（已是这段时间的全部消息）" : "") + "：\n" + page->text));
  }
}

Result<json, RpcError> summarize(const McpContext& ctx, const std::optional<Choice>& chat, std::string_view typed,
                                 std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  const std::string period = period_text(start, end);
  const std::string range = range_args(start, end);
  json messages = json::array();
  if (!chat) {
    messages.push_back(text_message(
        "请总结用户所说的微信会话在" + period + "的聊天内容：按话题归纳讨论了什么、得出了哪些结论、还有哪些待办，"
        "并注明关键发言人。\n\n" + find_chat_first(typed) + reading_steps("<talker>", range)));
    return messages;
  }
  const std::optional<Embedded> page = first_page(ctx, chat->id, start, end);
  std::string text = "请总结微信会话「" + chat->name + "」（talker：" + chat->id + "）在" + period +
                     "的聊天内容：按话题归纳讨论了什么、得出了哪些结论、还有哪些待办，并注明关键发言人。\n\n"
                     "按这个顺序调用 Morvane 的工具：\n" + reading_steps(chat->id, range);
  with_first_page(messages, std::move(text), page, "总结");
  return messages;
}

Result<json, RpcError> said(const McpContext& ctx, const std::optional<Choice>& chat, std::string_view typed_chat,
                            std::string_view typed_sender, const std::optional<std::string>& topic) {
  std::optional<Choice> sender;
  if (chat) {
    auto found = resolve_member(ctx, chat->id, typed_sender);
    if (!found) return err(internal_error(found.error().text()));
    sender = std::move(found).value();
  }
  const std::string talker = chat ? chat->id : "<talker>";
  const std::string sender_id = sender ? sender->id : "<sender_wxid>";
  const std::string about = topic ? "关于「" + *topic + "」的" : "";
  std::string text = "在微信会话" + (chat ? "「" + chat->name + "」（talker：" + chat->id + "）" : std::string()) + "里，找出" +
                     (sender ? sender->name + "（sender：" + sender->id + "）" : "「" + std::string(typed_sender) + "」") +
                     "说过的" + about + "话，按时间整理要点，重要的句子原文引用并注明时间。\n\n";
  if (!chat) text += find_chat_first(typed_chat);
  if (!sender) {
    text += "先确认「" + std::string(typed_sender) + "」是这个会话里的谁：用 get_stats（talker=\"" + talker +
            "\"）看发言排行，或用 get_messages（talker=\"" + talker +
            "\"）看消息里的 sender 与 sender_wxid，拿不准时问用户；再用他的 sender_wxid 代替下面的 <sender_wxid>。\n";
  }
  text += "按这个顺序调用 Morvane 的工具：\n"
          "1. search_messages（talker=\"" + talker + "\"，sender=\"" + sender_id + "\"" +
          (topic ? arg_text("keyword", *topic) : std::string()) +
          "）列出相关消息（最新在前；看 total 与 has_more 决定是否翻页）；\n"
          "2. 需要上下文时，把命中的 time 传给 get_messages（talker=\"" + talker +
          "\"，around=<命中的 time>，before=5，after=5）。\n";
  std::optional<std::string> hits;
  if (chat && sender) {
    SearchMessagesArgs args;
    args.keyword = topic.value_or("");
    args.scope.talkers = {chat->id};
    args.scope.sender = sender->id;
    args.per_page = kEmbedHits;
    ProgressReporter unheard;
    hits = small_result([&](JsonWriter& out) { return search_messages_tool(ctx, args, out, unheard); });
  }
  if (hits) text += "\n下面附上 search_messages 第 1 页（最新的 " + std::to_string(kEmbedHits) + " 条），先从它读起。";
  json messages = json::array();
  messages.push_back(text_message(std::move(text)));
  if (hits) messages.push_back(text_message("search_messages 第 1 页的结果：\n" + *hits));
  return messages;
}

Result<json, RpcError> recent(const McpContext& ctx, const std::optional<Choice>& chat, std::string_view typed,
                              std::optional<std::int64_t> since) {
  if (chat && !since) {
    // The week up to the chat's newest message.
    auto days = chat_days(ctx, chat->id, "", 1);
    if (!days) return err(internal_error(days.error().text()));
    if (!days->days.empty()) {
      if (auto newest = parse_time(days->days.front(), false)) since = *newest - (kRecentDays - 1) * 86400;
    }
  }
  const std::string from = since ? "从 " + format_datetime(*since) + " 起" : "最近";
  const std::string range = range_args(since, std::nullopt);
  json messages = json::array();
  if (!chat) {
    messages.push_back(text_message("用户所说的微信会话" + from +
                                    "有哪些新动态？请按时间顺序概括：聊了哪些事、有什么决定或变化、哪些事在等用户回应或处理。\n\n" +
                                    find_chat_first(typed) + reading_steps("<talker>", range)));
    return messages;
  }
  const std::optional<Embedded> page = first_page(ctx, chat->id, since, std::nullopt);
  std::string text = "微信会话「" + chat->name + "」（talker：" + chat->id + "）" + from +
                     "有哪些新动态？请按时间顺序概括：聊了哪些事、有什么决定或变化、哪些事在等用户回应或处理。\n\n"
                     "按这个顺序调用 Morvane 的工具：\n" + reading_steps(chat->id, range);
  with_first_page(messages, std::move(text), page, "概括");
  return messages;
}

}  // namespace

const std::vector<PromptSpec>& prompt_specs() {
  static const std::vector<PromptSpec> specs = build_specs();
  return specs;
}

const PromptSpec* find_prompt(std::string_view name) {
  for (const PromptSpec& spec : prompt_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

json prompt_list(ProtocolVersion v) {
  json prompts = json::array();
  for (const PromptSpec& spec : prompt_specs()) {
    json arguments = json::array();
    for (const PromptArgument& arg : spec.arguments) {
      json a = {{"description", arg.description}, {"name", arg.name}, {"required", arg.required}};
      if (has_tool_annotations(v)) a["title"] = arg.title;
      arguments.push_back(std::move(a));
    }
    json p = {{"arguments", std::move(arguments)}, {"description", spec.description}, {"name", spec.name}};
    if (has_tool_annotations(v)) p["title"] = spec.title;
    prompts.push_back(std::move(p));
  }
  return prompts;
}

Result<json, RpcError> get_prompt(const McpContext& ctx, const json& params) {
  if (!params.is_object()) return err(invalid_params("缺少 name"));
  auto n = params.find("name");
  const std::string name = n != params.end() && n->is_string() ? n->get<std::string>() : std::string();
  const PromptSpec* spec = find_prompt(name);
  if (!spec) {
    std::string names;
    for (const PromptSpec& s : prompt_specs()) names += (names.empty() ? "" : " / ") + s.name;
    return err(invalid_params("未知提示 \"" + name + "\"。可用提示：" + names));
  }
  MORVANE_ASSIGN_OR_RETURN(auto args, read_arguments(*spec, params));
  const std::string& typed_chat = *args[0];
  auto chat = resolve_chat(ctx, typed_chat);
  if (!chat) return err(internal_error(chat.error().text()));

  Result<json, RpcError> messages = json::array();
  if (spec->name == "summarize_chat") {
    MORVANE_ASSIGN_OR_RETURN(auto start, read_time(args[1], false));
    MORVANE_ASSIGN_OR_RETURN(auto end, read_time(args[2], true));
    messages = summarize(ctx, *chat, typed_chat, start, end);
  } else if (spec->name == "what_someone_said") {
    messages = said(ctx, *chat, typed_chat, *args[1], args[2]);
  } else {
    MORVANE_ASSIGN_OR_RETURN(auto since, read_time(args[1], false));
    messages = recent(ctx, *chat, typed_chat, since);
  }
  MORVANE_TRY(messages);
  return json{{"description", spec->description}, {"messages", std::move(messages).value()}};
}

}  // namespace morvane
