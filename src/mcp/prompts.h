// The prompts: a few common questions about one chat, each turned into the
// tool calls that answer it, in Chinese. prompts/list shows them with their
// arguments; prompts/get resolves the chat (and the sender) that the user
// named, tells the model which tools to call in which order, and puts the
// first page of messages in the prompt when it is small enough. Completion
// of the arguments is left to mcp/complete.h, which reads their kinds here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "db/context.h"
#include "mcp/protocol.h"
#include "mcp/rpc_error.h"

namespace morvane {

// What an argument names, and so what completion offers for it.
enum class ArgumentKind {
  Chat,    // a chat: names as search_group matches them
  Sender,  // a member of the chosen chat (the argument "chat")
  Day,     // a day holding messages in the chosen chat
  Text,    // free text: nothing to offer
};

struct PromptArgument {
  std::string name;
  std::string title;
  std::string description;
  bool required = false;
  ArgumentKind kind = ArgumentKind::Text;
};

struct PromptSpec {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
};

// Every prompt, in the order prompts/list shows them.
const std::vector<PromptSpec>& prompt_specs();

// The prompt named exactly `name`, or null.
const PromptSpec* find_prompt(std::string_view name);

// The "prompts" array of prompts/list in version `v` (titles from 2025-06-18 on).
nlohmann::json prompt_list(ProtocolVersion v);

// The result of prompts/get for `params` ({"name", "arguments"}): its
// "description" and "messages". An unknown prompt, a missing required
// argument, an argument that is not a string or a time that cannot be read
// is -32602; a store that fails is -32603.
[[nodiscard]] Result<nlohmann::json, RpcError> get_prompt(const McpContext& ctx, const nlohmann::json& params);

}  // namespace morvane
