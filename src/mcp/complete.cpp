#include "mcp/complete.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/chat_lookup.h"
#include "mcp/prompts.h"
#include "mcp/resources.h"

namespace morvane {
namespace {

using nlohmann::json;

// A string member of an object, or nothing.
std::optional<std::string> text_of(const json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto v = object.find(name);
  if (v == object.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// `total` when it is known.
json completion(std::vector<std::string> values, std::optional<std::size_t> total, bool has_more) {
  json c = {{"hasMore", has_more}, {"values", std::move(values)}};
  if (total) c["total"] = *total;
  return json{{"completion", std::move(c)}};
}

json choices_completion(const Choices& found) {
  std::vector<std::string> values;
  for (const Choice& c : found.choices) values.push_back(c.value);
  return completion(std::move(values), found.total, found.total > found.choices.size());
}

// The chat that the arguments already given name ("chat").
Result<std::optional<Choice>, RpcError> chosen_chat(const McpContext& ctx, const json& params) {
  const json* given = nullptr;
  if (auto c = params.find("context"); c != params.end() && c->is_object()) {
    if (auto a = c->find("arguments"); a != c->end()) given = &*a;
  }
  const std::optional<std::string> typed = given ? text_of(*given, "chat") : std::nullopt;
  if (!typed) return std::optional<Choice>();
  auto chat = resolve_chat(ctx, *typed);
  if (!chat) return err(internal_error(chat.error().text()));
  return std::move(chat).value();
}

}  // namespace

Result<json, RpcError> complete(const McpContext& ctx, const json& params) {
  if (!params.is_object()) return err(invalid_params("缺少 ref 与 argument"));
  const json ref = params.value("ref", json());
  const json argument = params.value("argument", json());
  const std::optional<std::string> name = text_of(argument, "name");
  if (!name) return err(invalid_params("argument.name 必须是字符串"));
  const std::string typed = text_of(argument, "value").value_or("");

  std::optional<ArgumentKind> kind;
  const std::optional<std::string> type = text_of(ref, "type");
  if (type == "ref/prompt") {
    const std::string prompt = text_of(ref, "name").value_or("");
    const PromptSpec* spec = find_prompt(prompt);
    if (!spec) return err(invalid_params("未知提示 \"" + prompt + "\""));
    for (const PromptArgument& arg : spec->arguments) {
      if (arg.name == *name) kind = arg.kind;
    }
    if (!kind) return err(invalid_params("提示 " + prompt + " 没有参数 " + *name));
  } else if (type == "ref/resource") {
    const std::string uri = text_of(ref, "uri").value_or("");
    if (uri != kChatDayTemplate) return err(invalid_params("没有资源模板 \"" + uri + "\""));
    kind = template_variable_kind(*name);
    if (!kind) return err(invalid_params("资源模板没有变量 " + *name));
  } else {
    return err(invalid_params("ref.type 必须是 ref/prompt 或 ref/resource"));
  }

  switch (*kind) {
    case ArgumentKind::Chat: {
      auto found = find_chats(ctx, typed);
      if (!found) return err(internal_error(found.error().text()));
      return choices_completion(*found);
    }
    case ArgumentKind::Sender: {
      MORVANE_ASSIGN_OR_RETURN(auto chat, chosen_chat(ctx, params));
      if (!chat) return completion({}, 0, false);
      auto found = find_members(ctx, chat->id, typed);
      if (!found) return err(internal_error(found.error().text()));
      return choices_completion(*found);
    }
    case ArgumentKind::Day: {
      MORVANE_ASSIGN_OR_RETURN(auto chat, chosen_chat(ctx, params));
      if (!chat) return completion({}, 0, false);
      auto days = chat_days(ctx, chat->id, typed);
      if (!days) return err(internal_error(days.error().text()));
      // Older days are not counted: their number is known only when none was left out.
      if (days->has_more) return completion(std::move(days->days), std::nullopt, true);
      const std::size_t total = days->days.size();
      return completion(std::move(days->days), total, false);
    }
    case ArgumentKind::Text: break;
  }
  return completion({}, 0, false);
}

}  // namespace morvane
