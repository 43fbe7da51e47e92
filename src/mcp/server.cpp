#include "mcp/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/sqlite_interrupt.h"
#include "core/utf8.h"
#include "mcp/catalogue.h"
#include "mcp/complete.h"
#include "mcp/dispatch.h"
#include "mcp/icon.h"
#include "mcp/json_reader.h"
#include "mcp/json_writer.h"
#include "mcp/line_io.h"
#include "mcp/progress_notice.h"
#include "mcp/prompts.h"
#include "mcp/protocol.h"
#include "mcp/resources.h"
#include "mcp/rpc_error.h"

namespace morvane {
namespace {

using nlohmann::json;

constexpr std::string_view kInstructions =
    "Morvane 微信聊天记录只读访问（本地已同步数据库）。典型流程：search_group 用群名换算出 talker → get_stats "
    "看规模 → 小规模直接 get_messages 分页读，全量分析用 export_messages 导出文件后分段阅读。所有工具只读，"
    "导出文件在 Morvane 数据目录 export/mcp/ 下。";

// The instructions of the handshake: the texts above and the clock of every
// time the tools read and write.
std::string instructions_text() {
  return std::string(kInstructions) + "所有" + clock_sentence();
}

// How long a 2026-07-28 client may keep the tool list and the discovery
// result: both are fixed for the life of the process.
constexpr std::int64_t kCacheTtlMs = 3600000;

// The error envelope; `data` is written when it is not null.
std::string error_reply(int code, std::string_view message, const json& id, const json& data = nullptr) {
  std::string reply;
  JsonWriter out(reply);
  out.begin_object();
  out.key("error");
  out.begin_object();
  out.member("code", code);
  if (!data.is_null()) {
    out.key("data");
    out.tree(data);
  }
  out.member("message", message);
  out.end_object();
  out.key("id");
  out.tree(id);
  out.member("jsonrpc", "2.0");
  out.end_object();
  return reply;
}

// UnsupportedProtocolVersionError: the versions the server speaks, and the one asked for.
std::string unsupported_version_reply(const json& id, const std::string& requested) {
  json supported = json::array();
  for (ProtocolVersion v : supported_versions()) supported.push_back(version_text(v));
  return error_reply(-32022, "Unsupported protocol version", id,
                     json{{"requested", requested}, {"supported", std::move(supported)}});
}

// The server's icon; versions before 2025-11-25 keep its first form.
void write_icon(JsonWriter& out, ProtocolVersion v) {
  out.begin_object();
  out.member(has_icon_mime_type(v) ? "mimeType" : "mime_type", "image/png");
  out.key("sizes");
  out.begin_array();
  out.value("512x512");
  out.end_array();
  out.member("src", icon_data_uri());
  out.end_object();
}

// The server's identity; the icon, a long data URI, only where asked.
void write_server_info(JsonWriter& out, ProtocolVersion v, bool with_icon) {
  out.begin_object();
  if (with_icon) {
    out.key("icons");
    out.begin_array();
    write_icon(out, v);
    out.end_array();
  }
  out.member("name", "morvane-mcp");
  out.member("title", "Morvane 微信备份助手");
  out.member("version", kServerVersion);
  out.end_object();
}

// {"completions":{},"prompts":{},"resources":{},"tools":{}}: the same in
// every version (a 2024-11-05 client reads the members it knows).
void write_capabilities(JsonWriter& out) {
  out.begin_object();
  for (const char* capability : {"completions", "prompts", "resources", "tools"}) {
    out.key(capability);
    out.begin_object();
    out.end_object();
  }
  out.end_object();
}

// The server's identity as the "_meta" of a 2026-07-28 result holds it.
json server_info_meta() {
  std::string text;
  JsonWriter out(text);
  write_server_info(out, ProtocolVersion::k2026_07_28, false);
  return json{{kServerInfoMetaKey, json::parse(text)}};
}

// How long a 2026-07-28 client may keep a result, and whether it holds the
// user's own data ("private") or the server's fixed texts ("public").
struct CacheHint {
  std::int64_t ttl_ms = 0;
  const char* scope = "public";
};

// A result of a method other than tools/call, in version `v`: from
// 2026-07-28 on with the server's identity, "resultType" and, for the
// results that may be kept, the caching fields.
std::string method_reply(const json& id, Result<json, RpcError> result, ProtocolVersion v,
                         std::optional<CacheHint> cache = std::nullopt) {
  if (!result) return error_reply(result.error().code, result.error().message, id, result.error().data);
  json& r = *result;
  if (is_stateless(v)) {
    r["_meta"] = server_info_meta();
    r["resultType"] = "complete";
    if (cache) {
      r["cacheScope"] = cache->scope;
      r["ttlMs"] = cache->ttl_ms;
    }
  }
  std::string reply;
  JsonWriter out(reply);
  out.begin_object();
  out.key("id");
  out.tree(id);
  out.member("jsonrpc", "2.0");
  out.key("result");
  out.tree(r);
  out.end_object();
  return reply;
}

// The answer to a prompts/*, resources/* or completion/complete request, or
// nothing for another method.
std::optional<std::string> answer_context_method(const std::string& method, const json& id, const json& params,
                                                 const McpContext& ctx, ProtocolVersion v) {
  if (method == "prompts/list") {
    return method_reply(id, json{{"prompts", prompt_list(v)}}, v, CacheHint{kCacheTtlMs, "public"});
  }
  if (method == "prompts/get") return method_reply(id, get_prompt(ctx, params), v);
  if (method == "completion/complete") return method_reply(id, complete(ctx, params), v);
  if (method == "resources/templates/list") {
    return method_reply(id, json{{"resourceTemplates", resource_templates(v)}}, v, CacheHint{kCacheTtlMs, "public"});
  }
  // The export folder changes with every export: the list is stale at once.
  if (method == "resources/list") return method_reply(id, list_resources(ctx, params, v), v, CacheHint{0, "private"});
  if (method == "resources/read") {
    auto read = read_resource(ctx, params, v);
    if (!read) return method_reply(id, err(std::move(read.error())), v);
    return method_reply(id, std::move(read->result), v, CacheHint{read->ttl_ms, "private"});
  }
  return std::nullopt;
}

// The resource_link to an export's file: the content item after the text.
void write_resource_link(JsonWriter& out, const WrittenFile& file) {
  out.begin_object();
  out.member("description", "导出的文件；resources/read 可读取不超过 " + std::to_string(kResourceTextLimit) +
                                " 字节（256 KiB）的文件");
  out.member("mimeType", export_mime_type(file.markdown ? ExportFormat::Markdown : ExportFormat::JsonLines));
  out.member("name", file.name);
  out.member("size", file.bytes);
  out.member("type", "resource_link");
  out.member("uri", export_resource_uri(file.name));
  out.end_object();
}

// The "_meta" member that opens every 2026-07-28 result: the server's identity.
void write_result_meta(JsonWriter& out, bool with_icon) {
  out.key("_meta");
  out.begin_object();
  out.key(kServerInfoMetaKey);
  write_server_info(out, ProtocolVersion::k2026_07_28, with_icon);
  out.end_object();
}

// Chooses the session's version and writes the initialize result.
void write_initialize_result(JsonWriter& out, const json& params, McpSession& session) {
  const json* requested = nullptr;
  if (params.is_object()) {
    auto pv = params.find("protocolVersion");
    if (pv != params.end()) requested = &*pv;
  }
  const ProtocolVersion v = negotiate_handshake(requested);
  session.handshake = v;
  if (params.is_object()) {
    auto ci = params.find("clientInfo");
    if (ci != params.end() && ci->is_string() && !ci->get_ref<const std::string&>().empty()) {
      log_line("客户端接入: " + ci->get<std::string>() + " (协议 " + std::string(version_text(v)) + ")");
    }
  }
  out.begin_object();
  out.key("capabilities");
  write_capabilities(out);
  out.member("instructions", instructions_text());
  out.member("protocolVersion", version_text(v));
  out.key("serverInfo");
  write_server_info(out, v, true);
  out.end_object();
}

void write_discover_result(JsonWriter& out) {
  out.begin_object();
  write_result_meta(out, true);
  out.member("cacheScope", "public");
  out.key("capabilities");
  write_capabilities(out);
  out.member("instructions", instructions_text());
  out.member("resultType", "complete");
  out.key("supportedVersions");
  out.begin_array();
  for (ProtocolVersion v : supported_versions()) out.value(version_text(v));
  out.end_array();
  out.member("ttlMs", kCacheTtlMs);
  out.end_object();
}

void write_tools_list_result(JsonWriter& out, ProtocolVersion v) {
  out.begin_object();
  if (is_stateless(v)) {
    write_result_meta(out, false);
    out.member("cacheScope", "public");
    out.member("resultType", "complete");
  }
  out.key("tools");
  out.tree(tool_catalogue(v));
  if (is_stateless(v)) out.member("ttlMs", kCacheTtlMs);
  out.end_object();
}

// One line as JSON, or a discarded value when it is not exactly one JSON
// value. The reader would skip a leading byte-order mark and stop at a NUL
// byte; neither can be part of JSON text.
json parse_request(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos) {
    return json(json::value_t::discarded);
  }
  return read_json(line);
}

std::string parse_error_reply() { return error_reply(-32700, "Parse error: 无效的 JSON", nullptr); }

// The tool result, written once: the tool writes its indented result straight
// into the reply, as the text of the one content item. `reply` is the text
// that `out` writes into.
void write_tools_call_result(JsonWriter& out, std::string& reply, const McpContext& ctx, json& params,
                             const NotificationSink& notify, ProtocolVersion v) {
  // The token is read first: the arguments are moved out of the same params.
  ProgressReporter progress;
  if (std::optional<json> token = notify ? progress_token(params) : std::nullopt) {
    progress = ProgressReporter([&notify, token = std::move(*token)](const ProgressReport& report) {
      notify(progress_notification(token, report));
    });
  }
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
    auto a = params.find("arguments");
    // Moved, not copied: copying a deeply nested value recurses.
    if (a != params.end()) arguments = std::move(*a);
  }
  out.begin_object();
  if (is_stateless(v)) write_result_meta(out, false);
  out.key("content");
  out.begin_array();
  out.begin_object();
  out.key("text");
  const JsonWriter::Mark text = out.mark();
  out.begin_string();
  JsonWriter result = result_writer(reply, JsonWriter::Form::InString);
  std::optional<WrittenFile> written;
  const Status<std::string> outcome = dispatch_tool(ctx, name, arguments, result, progress, written);
  if (outcome.ok()) {
    out.end_string();
  } else {
    out.rewind(text);
    out.value(outcome.error());
  }
  out.member("type", "text");
  out.end_object();
  // Versions before 2025-06-18 have no resource_link: their clients get the path in the text alone.
  if (outcome.ok() && written && has_tool_annotations(v)) write_resource_link(out, *written);
  out.end_array();
  out.member("isError", !outcome.ok());
  if (is_stateless(v)) out.member("resultType", "complete");
  out.end_object();
}

// The params._meta member that names a request's version, or null.
const json* version_in_meta(const json& params) {
  if (!params.is_object()) return nullptr;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return nullptr;
  auto v = meta->find(kVersionMetaKey);
  return v == meta->end() ? nullptr : &*v;
}

bool has_client_capabilities(const json& params) {
  const json& meta = params.at("_meta");
  auto caps = meta.find(kCapabilitiesMetaKey);
  return caps != meta.end() && caps->is_object();
}

// {"id":…,"jsonrpc":"2.0","result":…}, the result written in place by `write`.
template <class Write>
std::string result_reply(const json& id, Write&& write) {
  std::string reply;
  JsonWriter out(reply);
  out.begin_object();
  out.key("id");
  out.tree(id);
  out.member("jsonrpc", "2.0");
  out.key("result");
  write(out, reply);
  out.end_object();
  return reply;
}

}  // namespace

void log_line(std::string_view text) {
  std::string out = "[MorvaneMcp] ";
  out += text;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> handle_line(std::string_view line, const McpContext& ctx, McpSession& session,
                                       const NotificationSink& notify) {
  json request = parse_request(line);
  if (request.is_discarded()) return parse_error_reply();
  return handle_request(request, ctx, session, notify);
}

std::optional<std::string> handle_line(std::string_view line, const McpContext& ctx, const NotificationSink& notify) {
  McpSession fresh;
  return handle_line(line, ctx, fresh, notify);
}

std::optional<std::string> handle_request(json& request, const McpContext& ctx, McpSession& session,
                                          const NotificationSink& notify) {
  if (!request.is_object()) return std::nullopt;
  auto m = request.find("method");
  if (m == request.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) return std::nullopt;
  auto i = request.find("id");
  if (i == request.end()) return std::nullopt;  // a notification
  const json& id = *i;
  const std::string& method = m->get_ref<const std::string&>();
  json params;
  auto p = request.find("params");
  if (p != request.end()) params = std::move(*p);

  // A request that names its version in _meta is answered in that version,
  // whatever the session; one that names a handshake version is answered as
  // the session is.
  ProtocolVersion version = session.handshake;
  if (const json* named = version_in_meta(params)) {
    if (!named->is_string()) {
      return error_reply(-32602, "Invalid params: _meta 的 " + std::string(kVersionMetaKey) + " 必须是字符串", id);
    }
    const std::string& text = named->get_ref<const std::string&>();
    std::optional<ProtocolVersion> known = find_version(text);
    if (!known) return unsupported_version_reply(id, text);
    if (is_stateless(*known)) {
      if (!has_client_capabilities(params)) {
        return error_reply(-32602, "Invalid params: _meta 缺少 " + std::string(kCapabilitiesMetaKey), id);
      }
      version = *known;
    }
  }

  if (is_stateless(version)) {
    // No handshake, no ping and no logging in this version.
    if (method == "server/discover") {
      return result_reply(id, [](JsonWriter& out, std::string&) { write_discover_result(out); });
    }
  } else if (method == "ping") {
    return result_reply(id, [](JsonWriter& out, std::string&) {
      out.begin_object();
      out.end_object();
    });
  } else if (method == "initialize") {
    return result_reply(id, [&](JsonWriter& out, std::string&) { write_initialize_result(out, params, session); });
  }
  if (method == "tools/list") {
    return result_reply(id, [&](JsonWriter& out, std::string&) { write_tools_list_result(out, version); });
  }
  if (method == "tools/call") {
    return result_reply(id, [&](JsonWriter& out, std::string& reply) {
      write_tools_call_result(out, reply, ctx, params, notify, version);
    });
  }
  if (std::optional<std::string> reply = answer_context_method(method, id, params, ctx, version)) return reply;
  return error_reply(-32601, "Method not found: " + method, id);
}

namespace {

// One line read by the reader thread, parsed: its request, or a parse error.
struct Incoming {
  json request;
  bool parse_error = false;
};

bool is_tool_call(const json& request) {
  auto m = request.find("method");
  return request.is_object() && request.contains("id") && m != request.end() && *m == "tools/call";
}

// What the reader thread and the request loop share, each member under `mutex`
// except the flag, which the running request's engine work reads.
struct LoopState {
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<Incoming> queue;
  bool ended = false;  // input ended, failed, or was not UTF-8
  bool running = false;
  bool running_call = false;  // the running request is a tools/call
  // The running request's id when a cancellation can name it, else null. It
  // points into the request that the loop holds, unchanged, while `running`.
  const json* running_id = nullptr;
  std::uint64_t calls_started = 0;                 // tool calls started so far
  std::chrono::steady_clock::time_point call_start;  // of the last one
  bool loop_done = false;                          // the request loop has ended
  std::condition_variable changed;                 // a request started or ended, or the loop did
  // Set for the running request when it is cancelled, or (a tools/call) when
  // it outlives the end of input by kGraceAfterEnd; it then stops and nothing
  // more is sent for it.
  std::atomic<bool> cancelled{false};
  bool stopped_at_end = false;  // the running call was stopped because the input had ended
};

// How long a tool call may still run after the end of input. A client that
// closes the input wants the process to end soon; one that wrote its requests
// and closed the input at once still gets the replies of quick calls.
constexpr std::chrono::milliseconds kGraceAfterEnd{500};

// A request id that a cancellation can name: a string or a number. Other ids
// (which may nest deeply; copying or comparing those recurses) are never
// looked for.
bool is_cancellable_id(const json& id) { return id.is_string() || id.is_number(); }

// The item's id when a cancellation can name it, else null. Not a copy: an id
// may be a string of many megabytes.
const json* cancellable_id(const Incoming& item) {
  if (item.parse_error || !item.request.is_object()) return nullptr;
  auto id = item.request.find("id");
  return id != item.request.end() && is_cancellable_id(*id) ? &*id : nullptr;
}

// The request id that a notifications/cancelled line names, if the line is one.
const json* cancelled_request(const json& request) {
  if (!request.is_object() || request.contains("id")) return nullptr;
  auto m = request.find("method");
  if (m == request.end() || *m != "notifications/cancelled") return nullptr;
  auto p = request.find("params");
  if (p == request.end() || !p->is_object()) return nullptr;
  auto id = p->find("requestId");
  return id == p->end() ? nullptr : &*id;
}

// A request that is cancelled before it starts is taken out of the queue; the
// running one is stopped; any other id (an ended request, an unknown one) is ignored.
void cancel(LoopState& state, const json& id) {
  if (!is_cancellable_id(id)) return;
  std::lock_guard lock(state.mutex);
  if (state.running && state.running_id != nullptr && *state.running_id == id) {
    state.cancelled.store(true);
    return;
  }
  std::erase_if(state.queue, [&id](const Incoming& in) {
    const json* queued = cancellable_id(in);
    return queued != nullptr && *queued == id;
  });
}

// Reads lines until the input ends and hands each on, parsed; cancellations
// take effect at once, while a request runs.
void read_requests(const std::shared_ptr<LoopState>& state, std::FILE* in) {
  LineReader requests(in);
  while (const std::optional<std::string_view> line = requests.next()) {
    if (!is_valid_utf8(*line)) break;
    std::string_view text = trim_ws(*line);
    if (text.empty()) continue;
    Incoming item{.request = parse_request(text)};
    item.parse_error = item.request.is_discarded();
    if (const json* id = item.parse_error ? nullptr : cancelled_request(item.request)) {
      cancel(*state, *id);
      continue;
    }
    std::lock_guard lock(state->mutex);
    state->queue.push_back(std::move(item));
    state->readable.notify_one();
  }
  std::unique_lock lock(state->mutex);
  state->ended = true;
  state->readable.notify_one();
  // Requests read before the end are still answered in order; each tool call
  // runs for kGraceAfterEnd from the end of input (or from its start, when
  // later) and is stopped after that.
  const auto ended_at = std::chrono::steady_clock::now();
  while (!state->loop_done) {
    if (!state->running || !state->running_call) {
      state->changed.wait(lock, [&state] { return state->loop_done || (state->running && state->running_call); });
      continue;
    }
    const std::uint64_t call = state->calls_started;
    auto moved_on = [&state, call] { return state->loop_done || !state->running || state->calls_started != call; };
    if (state->changed.wait_until(lock, std::max(ended_at, state->call_start) + kGraceAfterEnd, moved_on)) continue;
    state->cancelled.store(true);
    state->stopped_at_end = true;
    state->changed.wait(lock, moved_on);
  }
}

// The line that tells of a call stopped at the end of input: its tool and
// its id as JSON text, each cut after 64 characters (an id may be a string
// of many megabytes).
std::string stopped_call_line(const json& request) {
  std::string tool = "?";
  if (auto p = request.find("params"); p != request.end() && p->is_object()) {
    if (auto n = p->find("name"); n != p->end() && n->is_string()) tool = n->get<std::string>();
  }
  std::string id = "null";
  if (auto i = request.find("id"); i != request.end() && is_cancellable_id(*i)) {
    id = i->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return "输入已结束，调用 " + truncate_chars(tool, 64) + "（id " + truncate_chars(id, 64) + "）在结束后 " +
         std::to_string(kGraceAfterEnd.count()) + " 毫秒内未完成，已停止，没有回复";
}

}  // namespace

void run_request_loop(const McpContext& ctx, std::FILE* in, std::FILE* out) {
  LineWriter replies(out);
  McpSession session;
  auto state = std::make_shared<LoopState>();
  std::thread reader(read_requests, state, in);
  // A notification that cannot be written is lost; the reply after it then
  // fails too and ends the loop. Nothing goes out for a cancelled request.
  const NotificationSink notify = [&replies, &state](std::string_view notice) {
    if (!state->cancelled.load()) (void)replies.write_line(notice);
  };
  while (true) {
    Incoming item;
    {
      std::unique_lock lock(state->mutex);
      state->readable.wait(lock, [&state] { return !state->queue.empty() || state->ended; });
      if (state->queue.empty()) break;
      item = std::move(state->queue.front());
      state->queue.pop_front();
      const bool call = !item.parse_error && is_tool_call(item.request);
      state->running = true;
      state->running_call = call;
      state->running_id = cancellable_id(item);
      state->cancelled.store(false);
      state->stopped_at_end = false;
      if (call) {
        ++state->calls_started;
        state->call_start = std::chrono::steady_clock::now();
      }
      state->changed.notify_all();
    }
    // Taken before the request runs, which may move its parts out.
    const std::string stopped_line = state->running_call ? stopped_call_line(item.request) : std::string();
    std::optional<std::string> reply;
    if (item.parse_error) {
      reply = parse_error_reply();
    } else {
      InterruptScope scope(state->cancelled);
      reply = handle_request(item.request, ctx, session, notify);
    }
    bool dropped = false;
    bool stopped_at_end = false;
    {
      std::lock_guard lock(state->mutex);
      state->running = false;
      dropped = state->cancelled.load();
      stopped_at_end = state->stopped_at_end;
      state->changed.notify_all();
    }
    // A client that closed its input gets no reply for a call stopped then:
    // standard error says which call it was and why.
    if (dropped && stopped_at_end) log_line(stopped_line);
    if (reply && !dropped && !replies.write_line(*reply)) break;
  }
  // The reader has ended unless a reply could not be written; then it may
  // still wait for input, and it is left to end with the process.
  bool ended = false;
  {
    std::lock_guard lock(state->mutex);
    ended = state->ended;
    state->loop_done = true;
    state->changed.notify_all();
  }
  if (ended) {
    reader.join();
  } else {
    reader.detach();
  }
}

}  // namespace morvane
