#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sqlite_connection.h"
#include "core/sqlite_interrupt.h"
#include "core/platform.h"
#include "core/timefmt.h"
#include "db/chat_page.h"
#include "db/directory_loader.h"
#include "db/voice_transcripts.h"
#include "mcp/export_file.h"
#include "mcp/tools/tools.h"

namespace morvane {
namespace {

// Records completed and written per step, so that memory stays flat however long the chat is.
constexpr std::size_t kBatch = 1000;
// Messages written between two looks at the progress.
constexpr std::uint64_t kProgressEvery = 256;

// The file an export is written into before it is complete: its final name
// plus ".part", in the same folder. Removed when the export fails or is
// cancelled, so that no file under an export's name holds less than the
// whole range.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!kept_) platform::remove_file(path_);
  }

  const std::filesystem::path& path() const { return path_; }
  // Gives the file its final name, replacing an earlier export of that name.
  Status<AppError> keep_as(const std::filesystem::path& final_path) {
    if (const std::error_code ec = platform::replace_file(path_, final_path)) {
      return err(AppError::message(platform::error_text(ec), ErrorKind::Other));
    }
    kept_ = true;
    return Unit{};
  }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

ToolStatus nothing_to_export(JsonWriter& out, const std::string& session, const std::string& talker) {
  out.begin_object();
  out.member("messages", 0);
  out.member("note", "该时间段内没有已同步的消息（数据库只含 Morvane 主程序同步过的数据）");
  out.member("session", session);
  out.member("talker", talker);
  out.end_object();
  return Unit{};
}

}  // namespace

ToolStatus export_messages_tool(const McpContext& ctx, const ExportMessagesArgs& args, JsonWriter& out,
                                ProgressReporter& progress, std::optional<WrittenFile>& written_file) {
  MORVANE_ASSIGN_OR_RETURN(const std::string session, session_name_or_talker(ctx, args.talker));
  MORVANE_ASSIGN_OR_RETURN(const Transcripts transcripts, load_transcripts(ctx, args.talker));

  auto reader = ChatReader::open(ctx, ChatRange{.talker = args.talker, .sender = std::nullopt, .kinds = args.kinds, .start = args.start, .end = args.end});
  MORVANE_TRY(reader);
  const std::int64_t total = reader->total();
  if (total <= 0) return nothing_to_export(out, session, args.talker);
  // Progress counts the messages written out of the count.
  const auto expected = static_cast<double>(total);
  progress.report(0, expected);
  // One batch of records, read into again and again.
  std::vector<MessageRecord> batch;
  MORVANE_TRY(reader->next_batch(kBatch, batch));
  if (batch.empty()) return nothing_to_export(out, session, args.talker);

  const ExportFormat format = args.markdown ? ExportFormat::Markdown : ExportFormat::JsonLines;
  const std::string name = export_file_name(args.talker, args.start, args.end, now_stamp(), format);
  const std::string shown_path = platform::display_path(ctx.export_dir) + platform::path_separator() + name;
  const std::filesystem::path final_path = ctx.export_dir / platform::path_from_utf8(name);
  // Declared before the writer, so that the writer has closed the file when it is removed.
  PartFile part(ctx.export_dir / platform::path_from_utf8(name + ".part"));
  auto file = ExportWriter::create(part.path(), format);
  if (!file) {
    return err(AppError::reply("创建导出文件失败（" + shown_path + "）: " + file.error().text(), file.error().kind));
  }

  auto headed = file->header({.session = session, .talker = args.talker, .start = args.start, .end = args.end,
                              .total = total, .exported_at = now_datetime()});
  if (!headed) return err(AppError::reply("写入失败: " + headed.error().text(), headed.error().kind));

  std::uint64_t written = 0;
  while (!batch.empty()) {
    for (const MessageRecord& record : batch) {
      // A cancelled call stops within a few records, not at the end of the batch.
      if ((written & 63) == 0 && interrupt_requested()) return err(AppError::reply("已取消", ErrorKind::Interrupted));
      auto found = transcripts.find(record.server_id);
      auto put = file->message(record, found == transcripts.end() ? nullptr : &found->second);
      if (!put) return err(AppError::reply("写入失败: " + put.error().text(), put.error().kind));
      if (++written % kProgressEvery == 0) progress.report(static_cast<double>(written), expected);
    }
    MORVANE_TRY(reader->next_batch(kBatch, batch));
  }

  auto size = file->finish();
  if (!size) return err(AppError::reply("写入收尾失败: " + size.error().text(), size.error().kind));
  if (auto kept = part.keep_as(final_path); !kept) {
    return err(AppError::reply("写入收尾失败: " + kept.error().text(), kept.error().kind));
  }
  written_file = WrittenFile{.name = name, .bytes = *size, .markdown = args.markdown};

  out.begin_object();
  out.member("bytes", *size);
  out.member("expected_total", total);
  out.member("file", shown_path);
  out.member("format", args.markdown ? "markdown" : "jsonl");
  if (!args.kinds.empty()) out.member("kinds", args.kinds);
  out.member("messages", written);
  out.member("note", "文件按时间正序。jsonl 每行一个独立 JSON 对象；markdown 按天分组。分析大文件时请分段读取（如每次 500~2000 行），不要一次性载入全部内容。");
  out.key("range");
  write_range(out, args.start, args.end);
  out.member("session", session);
  out.member("talker", args.talker);
  write_time_zone(out);
  out.end_object();
  return Unit{};
}

}  // namespace morvane
