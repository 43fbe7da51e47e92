// The MCP side of the process: the request loop over standard input and
// output (one JSON-RPC message per line, each answered before the next is
// read) and the line handler for initialize, ping, tools/list and tools/call.
// What a tool does is left to the dispatcher; the tool list to the catalogue.
// A reply is written in one pass into its own text, the tool's result
// included, and reaches the output only as a whole line.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"

namespace morvane {

// The server version shown in the usage, version, start and initialize texts.
inline constexpr std::string_view kServerVersion = "1.0.0";

// Writes "[MorvaneMcp] " + text and a line end to standard error.
void log_line(std::string_view text);

// Sends one notification line (compact JSON without the line end) while a
// request is being answered.
using NotificationSink = std::function<void(std::string_view line)>;

// Answers one line that is already trimmed and not empty. Returns the reply
// text (compact JSON without the line end), or nullopt when the line gets no
// reply: a notification, a value that is not an object, or no usable method.
// A tools/call that carries a progress token sends its progress notifications
// to `notify` before this returns; without `notify` they are dropped.
std::optional<std::string> handle_line(std::string_view line, McpContext& ctx, const NotificationSink& notify = {});

// Reads lines from `in` and writes each reply plus "\n" to `out`, flushing
// after each. Returns at end of input, on a read failure, on input that is
// not valid UTF-8, or when a reply cannot be written. Notifications go out
// through the same writer, each a whole line, always before the reply.
void run_request_loop(McpContext& ctx, std::FILE* in, std::FILE* out);

}  // namespace morvane
