#include "mcp/resources.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "db/chat_lookup.h"
#include "db/chat_page.h"
#include "db/directory_loader.h"
#include "db/voice_transcripts.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kExportPrefix = "morvane://export/";
constexpr std::string_view kChatPrefix = "morvane://chat/";
// How long a client may keep what it read: an export file never changes
// once written; a day may still be receiving messages.
constexpr std::int64_t kExportTtlMs = 3600000;
constexpr std::int64_t kDayTtlMs = 60000;
// The first bytes of what an export writes, by format.
constexpr std::string_view kMarkdownStart = "# 微信聊天记录导出：";
constexpr std::string_view kJsonLinesStart = "{";
constexpr std::size_t kBatch = 1000;

RpcError not_found(std::string_view uri, ProtocolVersion v) {
  return RpcError{is_stateless(v) ? -32602 : -32002, "Resource not found", json{{"uri", uri}}};
}

RpcError too_large(std::string_view uri, std::uint64_t size) {
  return invalid_params("资源 " + std::string(uri) + (size > 0 ? " 有 " + std::to_string(size) + " 字节，" : " ") +
                            "超过 resources/read 的上限 " + std::to_string(kResourceTextLimit) +
                            " 字节（256 KiB），不会只返回其中一部分。请改用 get_messages 分页读取，或缩小时间范围后重新导出。",
                        json{{"limit", kResourceTextLimit}, {"uri", uri}});
}

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string iso_utc(std::int64_t t) {
  const std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  const std::int64_t secs = t - days * 86400;
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char out[96];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return out;
}

std::optional<std::string> percent_decoded(std::string_view segment);

// One export file as the folder holds it.
struct ExportFile {
  std::string name;
  ExportName parts;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

// Whether the export named so belongs to a hidden chat. Names keep only some
// characters of the talker, so every chat whose talker gives the same name
// is taken for it.
bool of_hidden_chat(const McpContext& ctx, const ExportName& parts) {
  return std::any_of(ctx.hidden_chats.begin(), ctx.hidden_chats.end(),
                     [&parts](const std::string& talker) { return export_name_of_talker(talker) == parts.talker; });
}

// The file `name` directly in the export folder, when it is an export of a
// chat that is shown: a regular file (not a link) with an export's name.
std::optional<ExportFile> export_file(const McpContext& ctx, std::string_view name) {
  std::optional<ExportName> parts = parse_export_file_name(name);
  if (!parts || of_hidden_chat(ctx, *parts)) return std::nullopt;
  const fs::path path = ctx.export_dir / platform::path_from_utf8(std::string(name));
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular || ec) return std::nullopt;
  const platform::FileStamp stamp = platform::file_stamp(path);
  if (!stamp.exists) return std::nullopt;
  return ExportFile{std::string(name), std::move(*parts), stamp.size, stamp.modified_ns};
}

// Every export file of the folder, newest first (ties by name, descending).
std::vector<ExportFile> export_files(const McpContext& ctx) {
  std::vector<ExportFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(ctx.export_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto file = export_file(ctx, platform::path_to_utf8(it->path().filename()))) out.push_back(std::move(*file));
  }
  std::sort(out.begin(), out.end(), [](const ExportFile& a, const ExportFile& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    return a.name > b.name;
  });
  return out;
}

// A cursor names the last file of the page before: its time and name.
std::string cursor_of(const ExportFile& f) { return std::to_string(f.modified_ns) + "/" + f.name; }

// The first bytes of a file, at most `count`.
std::string head_of(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string out(count, '\0');
  in.read(out.data(), static_cast<std::streamsize>(count));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// The chat's name as a Markdown export's title line gives it.
std::optional<std::string> markdown_title(const fs::path& path) {
  std::string head = head_of(path, 1024);
  if (!head.starts_with(kMarkdownStart)) return std::nullopt;
  head = head.substr(kMarkdownStart.size());
  const std::size_t end = head.find('\n');
  if (end == std::string::npos) return std::nullopt;
  head.resize(end);
  if (!is_valid_utf8(head)) return std::nullopt;
  return head;
}

json resource_of(const McpContext& ctx, const ExportFile& f, ProtocolVersion v) {
  const bool markdown = f.parts.format == ExportFormat::Markdown;
  json r = {{"description", markdown ? "export_messages 导出的 Markdown 文件（按天分组）"
                                     : "export_messages 导出的 JSON Lines 文件（每行一个消息对象）"},
            {"mimeType", export_mime_type(f.parts.format)},
            {"name", f.name},
            {"size", f.size},
            {"uri", export_resource_uri(f.name)}};
  if (has_tool_annotations(v)) {
    r["annotations"] = {{"lastModified", iso_utc(f.modified_ns / 1000000000)}};
    if (markdown) {
      if (auto title = markdown_title(ctx.export_dir / platform::path_from_utf8(f.name))) r["title"] = *title + " 导出";
    }
  }
  return r;
}

json text_contents(std::string_view uri, const char* mime, std::string text) {
  return json{{"contents", json::array({{{"mimeType", mime}, {"text", std::move(text)}, {"uri", uri}}})}};
}

Result<ReadResource, RpcError> read_export(const McpContext& ctx, std::string_view uri, std::string_view name,
                                           ProtocolVersion v) {
  const std::optional<ExportFile> file = export_file(ctx, name);
  if (!file) return err(not_found(uri, v));
  const fs::path path = ctx.export_dir / platform::path_from_utf8(file->name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(not_found(uri, v));
  // The size of the file opened, not of the name looked at before.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return err(not_found(uri, v));
  if (static_cast<std::uint64_t>(size) > kResourceTextLimit) return err(too_large(uri, static_cast<std::uint64_t>(size)));
  in.seekg(0, std::ios::beg);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), size);
  if (in.gcount() != size) return err(not_found(uri, v));
  // Only what an export writes: its first bytes, and UTF-8 throughout.
  const bool markdown = file->parts.format == ExportFormat::Markdown;
  if (!text.starts_with(markdown ? kMarkdownStart : kJsonLinesStart) || !is_valid_utf8(text)) {
    return err(not_found(uri, v));
  }
  return ReadResource{text_contents(uri, export_mime_type(file->parts.format), std::move(text)), kExportTtlMs};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URI segment with its %XX escapes decoded; nothing when an escape is bad
// or the result is not UTF-8.
std::optional<std::string> percent_decoded(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex_digit(segment[i + 1]);
    const int lo = hex_digit(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// One chat on one day, written as a Markdown export of that day would be.
Result<ReadResource, RpcError> read_chat_day(const McpContext& ctx, std::string_view uri, std::string_view rest,
                                             ProtocolVersion v) {
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return err(not_found(uri, v));
  const std::optional<std::string> typed = percent_decoded(rest.substr(0, slash));
  const std::optional<std::string> date = percent_decoded(rest.substr(slash + 1));
  if (!typed || !date || date->find('/') != std::string::npos) return err(not_found(uri, v));
  auto start = parse_time(*date, false);
  auto end = parse_time(*date, true);
  if (!start || !end || date->size() != 10) return err(not_found(uri, v));
  auto chat = resolve_chat(ctx, *typed);
  if (!chat) return err(internal_error(chat.error().text()));
  if (!*chat) return err(not_found(uri, v));
  const std::string& talker = (*chat)->id;

  auto transcripts = load_transcripts(ctx, talker);
  if (!transcripts) return err(internal_error(transcripts.error().text()));
  auto reader = ChatReader::open(ctx, ChatRange{.talker = talker, .sender = std::nullopt, .kinds = {},
                                                .start = *start, .end = *end});
  if (!reader) return err(internal_error(reader.error().text()));
  std::string text;
  ExportWriter out = ExportWriter::in_memory(text, ExportFormat::Markdown);
  (void)out.header({.session = (*chat)->name, .talker = talker, .start = *start, .end = *end,
                    .total = reader->total(), .exported_at = now_datetime()});
  std::vector<MessageRecord> batch;
  for (;;) {
    if (auto read = reader->next_batch(kBatch, batch); !read) return err(internal_error(read.error().text()));
    if (batch.empty()) break;
    for (const MessageRecord& record : batch) {
      auto found = transcripts->find(record.server_id);
      (void)out.message(record, found == transcripts->end() ? nullptr : &found->second);
      if (text.size() > kResourceTextLimit) return err(too_large(uri, 0));
    }
  }
  return ReadResource{text_contents(uri, export_mime_type(ExportFormat::Markdown), std::move(text)), kDayTtlMs};
}

}  // namespace

std::string export_resource_uri(std::string_view file_name) { return std::string(kExportPrefix) + std::string(file_name); }

const char* export_mime_type(ExportFormat format) {
  return format == ExportFormat::Markdown ? "text/markdown" : "application/jsonl";
}

std::optional<ArgumentKind> template_variable_kind(std::string_view name) {
  if (name == "chat") return ArgumentKind::Chat;
  if (name == "date") return ArgumentKind::Day;
  return std::nullopt;
}

json resource_templates(ProtocolVersion v) {
  json t = {{"description", "一个会话某一天的全部消息，Markdown 格式，与 export_messages 导出的一样。chat 写会话名称或 talker，"
                            "date 写 2026-01-01 这样的日期（按工具的时区）。"},
            {"mimeType", "text/markdown"},
            {"name", "chat_day"},
            {"uriTemplate", kChatDayTemplate}};
  if (has_tool_annotations(v)) t["title"] = "某个会话某一天的聊天记录";
  return json::array({std::move(t)});
}

Result<json, RpcError> list_resources(const McpContext& ctx, const json& params, ProtocolVersion v) {
  std::optional<std::string> cursor;
  if (params.is_object()) {
    if (auto c = params.find("cursor"); c != params.end() && !c->is_null()) {
      if (!c->is_string()) return err(invalid_params("cursor 必须是字符串"));
      cursor = c->get<std::string>();
    }
  }
  const std::vector<ExportFile> files = export_files(ctx);
  std::size_t from = 0;
  if (cursor) {
    // The files after the one the cursor names, in the same order, even when
    // that one has gone since.
    const std::size_t slash = cursor->find('/');
    std::int64_t ns = 0;
    const std::string digits = cursor->substr(0, slash == std::string::npos ? 0 : slash);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ns);
    if (slash == std::string::npos || digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return err(invalid_params("无效的 cursor"));
    }
    const std::string name = cursor->substr(slash + 1);
    while (from < files.size() && (files[from].modified_ns > ns ||
                                   (files[from].modified_ns == ns && files[from].name >= name))) {
      ++from;
    }
  }
  json resources = json::array();
  const std::size_t to = std::min(files.size(), from + kResourcePage);
  for (std::size_t i = from; i < to; ++i) resources.push_back(resource_of(ctx, files[i], v));
  json out = {{"resources", std::move(resources)}};
  if (to < files.size()) out["nextCursor"] = cursor_of(files[to - 1]);
  return out;
}

Result<ReadResource, RpcError> read_resource(const McpContext& ctx, const json& params, ProtocolVersion v) {
  auto u = params.is_object() ? params.find("uri") : json::const_iterator();
  if (!params.is_object() || u == params.end() || !u->is_string()) return err(invalid_params("uri 必须是字符串"));
  const std::string& uri = u->get_ref<const std::string&>();
  const std::string_view view = uri;
  if (view.starts_with(kExportPrefix)) {
    const std::optional<std::string> name = percent_decoded(view.substr(kExportPrefix.size()));
    if (!name) return err(not_found(uri, v));
    return read_export(ctx, uri, *name, v);
  }
  if (view.starts_with(kChatPrefix)) return read_chat_day(ctx, uri, view.substr(kChatPrefix.size()), v);
  return err(not_found(uri, v));
}

}  // namespace morvane
