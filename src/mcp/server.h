// The MCP side of the process: the request loop over standard input and
// output (one JSON-RPC message per line) and the line handler. A session of a
// handshake version (2024-11-05, 2025-06-18, 2025-11-25) is answered for
// initialize, ping, tools/list and tools/call in the version initialize chose;
// a request that names 2026-07-28 in params._meta is answered in that version
// (server/discover, tools/list, tools/call) with no handshake. What a tool
// does is left to the dispatcher; the tool list to the catalogue. A reply is
// written in one pass into its own text, the tool's result included, and
// reaches the output only as a whole line.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/context.h"
#include "mcp/protocol.h"

namespace morvane {

// The server version shown in the usage, version, start and initialize texts:
// the project's version, which the build defines.
inline constexpr std::string_view kServerVersion = MORVANE_VERSION;

// Writes "[MorvaneMcp] " + text and a line end to standard error.
void log_line(std::string_view text);

// Sends one notification line (compact JSON without the line end) while a
// request is being answered.
using NotificationSink = std::function<void(std::string_view line)>;

// What the server keeps between requests: the version the last initialize
// chose, 2024-11-05 until one comes.
struct McpSession {
  ProtocolVersion handshake = ProtocolVersion::k2024_11_05;
};

// Answers one line that is already trimmed and not empty. Returns the reply
// text (compact JSON without the line end), or nullopt when the line gets no
// reply: a notification, a value that is not an object, or no usable method.
// A tools/call that carries a progress token sends its progress notifications
// to `notify` before this returns; without `notify` they are dropped.
std::optional<std::string> handle_line(std::string_view line, const McpContext& ctx, McpSession& session,
                                       const NotificationSink& notify = {});
// The same in a session of its own, which no initialize has reached.
std::optional<std::string> handle_line(std::string_view line, const McpContext& ctx,
                                       const NotificationSink& notify = {});

// Answers one request already read as JSON, as handle_line does; its params
// may be moved out.
std::optional<std::string> handle_request(nlohmann::json& request, const McpContext& ctx, McpSession& session,
                                          const NotificationSink& notify = {});

// Reads lines from `in` on a thread of its own and answers them one at a time
// in the order they came, writing each reply plus "\n" to `out` and flushing
// after each. Notifications go out through the same writer, each a whole
// line, always before the reply. A notifications/cancelled for the running
// request stops its engine work and drops its reply and any further
// notification; one for a request still waiting takes it out; any other is
// ignored. Reading ends at end of input, on a read failure or on input that is
// not valid UTF-8: every request read before is still answered in order, but
// a tools/call that runs on for more than half a second after the end (or
// after its own start, when later) is stopped the same way; then the loop
// returns. It also returns when a reply cannot be written.
void run_request_loop(const McpContext& ctx, std::FILE* in, std::FILE* out);

}  // namespace morvane
