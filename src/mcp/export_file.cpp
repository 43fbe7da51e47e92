#include "mcp/export_file.h"

#include <system_error>
#include <utility>

#include "core/platform.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "mcp/json_writer.h"
#include "mcp/message_writer.h"

namespace morvane {
namespace {

constexpr std::size_t kBufferBytes = 8192;

bool name_safe(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
         c == U'@' || c == U'_';
}

// The system's text for the failure of the last file operation.
AppError file_error() { return AppError::message(platform::error_text(platform::last_file_error()), ErrorKind::Other); }

// The UTC day `t` falls in, counted from 1970-01-01.
// The day of `t` on the clock of the headings.
std::int64_t clock_day(std::int64_t t) {
  // Division truncates toward zero, so a negative remainder takes one more day off: a wall time of
  // -1 gives 0 - 1 = -1, while -86400 has no remainder and stays -1.
  constexpr std::int64_t kSecondsPerDay = 86400;
  const std::int64_t wall = wall_time(t);
  return wall / kSecondsPerDay - (wall % kSecondsPerDay < 0 ? 1 : 0);
}

}  // namespace

std::string export_name_of_talker(std::string_view talker) {
  std::string name;
  std::size_t pos = 0;
  while (pos < talker.size()) {
    const char32_t c = next_char(talker, pos);
    if (name_safe(c)) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('_');
    }
  }
  return name;
}

std::string export_file_name(std::string_view talker, std::optional<std::int64_t> start,
                             std::optional<std::int64_t> end, std::string_view stamp, ExportFormat format) {
  std::string name = export_name_of_talker(talker);
  name += "_";
  name += start ? format_date(*start) : "begin";
  name += "_";
  name += end ? format_date(*end) : "now";
  name += "_";
  name += stamp;
  name += format == ExportFormat::Markdown ? ".md" : ".jsonl";
  return name;
}

namespace {

// Whether `text` is `pattern` with each "9" a digit and every other character itself.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<ExportName> parse_export_file_name(std::string_view name) {
  ExportName out;
  std::string_view rest = name;
  if (rest.ends_with(".md")) {
    out.format = ExportFormat::Markdown;
    rest.remove_suffix(3);
  } else if (rest.ends_with(".jsonl")) {
    out.format = ExportFormat::JsonLines;
    rest.remove_suffix(6);
  } else {
    return std::nullopt;
  }
  // From the end: the stamp, the end date or "now", the start date or "begin".
  constexpr std::string_view kStamp = "_99999999_999999";
  if (rest.size() < kStamp.size() || !shaped(rest.substr(rest.size() - kStamp.size()), kStamp)) return std::nullopt;
  rest.remove_suffix(kStamp.size());
  for (std::string_view word : {"now", "begin"}) {
    const std::size_t sep = rest.rfind('_');
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view part = rest.substr(sep + 1);
    if (part != word && !shaped(part, "9999-99-99")) return std::nullopt;
    rest = rest.substr(0, sep);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!name_safe(static_cast<unsigned char>(c))) return std::nullopt;
  }
  out.talker = std::string(rest);
  return out;
}

ExportWriter::ExportWriter(std::unique_ptr<std::ofstream> file, ExportFormat format)
    : file_(std::move(file)), format_(format) {
  buffer_.reserve(kBufferBytes);
}

Result<ExportWriter, AppError> ExportWriter::create(const std::filesystem::path& path, ExportFormat format) {
  // The buffer setting has to precede open, because a stream library may ignore it on an open
  // file.
  auto file = std::make_unique<std::ofstream>();
  // The writer keeps its own buffer; the stream passes every write straight through.
  file->rdbuf()->pubsetbuf(nullptr, 0);
  platform::clear_file_error();
  file->open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!file->is_open()) return err(file_error());
  return ExportWriter(std::move(file), format);
}

ExportWriter ExportWriter::in_memory(std::string& text, ExportFormat format) {
  ExportWriter writer(nullptr, format);
  writer.memory_ = &text;
  return writer;
}

Status<AppError> ExportWriter::drain() {
  if (buffer_.empty()) return Unit{};
  platform::clear_file_error();
  file_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  // Emptied before the check, so bytes of a failed write are not sent again.
  buffer_.clear();
  if (!*file_) return err(file_error());
  return Unit{};
}

Status<AppError> ExportWriter::write(std::string_view bytes) {
  if (memory_) {
    memory_->append(bytes);
    return Unit{};
  }
  if (!file_) return err(AppError::message("文件已关闭", ErrorKind::Other));
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (auto drained = drain(); !drained) return drained;
  }
  if (bytes.size() >= kBufferBytes) {
    platform::clear_file_error();
    file_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!*file_) return err(file_error());
    return Unit{};
  }
  buffer_.append(bytes);
  return Unit{};
}

Status<AppError> ExportWriter::header(const ExportHeader& h) {
  if (format_ != ExportFormat::Markdown) return Unit{};
  std::string text = "# 微信聊天记录导出：" + h.session + "\n";
  text += "- 会话 ID：" + h.talker + "\n";
  text += "- 时间范围：" + (h.start ? format_datetime(*h.start) : std::string("最早")) + " ~ " +
          (h.end ? format_datetime(*h.end) : std::string("最新")) + "\n";
  // Under a clock of the user's the file says which; under UTC it is as it was.
  if (time_zone().kind != TimeZone::Kind::Utc) text += "- 时区：" + time_zone_label() + "\n";
  text += "- 消息数：" + std::to_string(h.total) + "\n";
  text += "- 导出时间：" + h.exported_at + "\n";
  text += "\n";
  return write(text);
}

Status<AppError> ExportWriter::message(const MessageRecord& completed, const std::string* transcript) {
  line_.clear();
  if (format_ == ExportFormat::JsonLines) {
    JsonWriter json(line_);
    write_message(json, completed, transcript);
    line_.push_back('\n');
    return write(line_);
  }
  // The heading depends on the day alone, so it is formatted once per day.
  const std::int64_t day = clock_day(completed.create_time);
  // The unset day of a new writer differs from any day, so the first message formats a heading.
  if (heading_day_ != day) {
    heading_day_ = day;
    heading_ = format_day_heading(completed.create_time);
  }
  // An empty heading writes nothing and leaves day_ alone. Messages out of day order repeat a
  // heading when its day returns.
  if (heading_ != day_ && !heading_.empty()) {
    line_ += "\n## ";
    line_ += heading_;
    line_ += '\n';
    day_ = heading_;
  }
  append_markdown_item(line_, completed, transcript);
  return write(line_);
}

Result<std::uint64_t, AppError> ExportWriter::finish() {
  if (memory_) return static_cast<std::uint64_t>(memory_->size());
  if (!file_) return err(AppError::message("文件已关闭", ErrorKind::Other));
  auto drained = drain();
  if (drained) {
    platform::clear_file_error();
    file_->flush();
    if (!*file_) drained = err(file_error());
  }
  if (!drained) {
    file_.reset();
    return err(drained.error());
  }
  const std::streamoff size = file_->tellp();
  file_.reset();
  return size < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
}

}  // namespace morvane
