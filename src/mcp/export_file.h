// Export files: the name an export is written under, and the writer that puts
// completed messages into a JSON Lines or Markdown file through one 8192-byte
// buffer. Knows nothing of databases; the caller reads the messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/message_record.h"
#include "core/result.h"

namespace morvane {

enum class ExportFormat { JsonLines, Markdown };

// "<talker>_<start date|begin>_<end date|now>_<stamp>.<jsonl|md>", where each
// character of the talker other than ASCII letters, digits, "-", "@" and "_"
// becomes one "_", so the name never leaves the directory it is joined to.
std::string export_file_name(std::string_view talker, std::optional<std::int64_t> start,
                             std::optional<std::int64_t> end, std::string_view stamp, ExportFormat format);

// The talker as the first part of an export's name shows it.
std::string export_name_of_talker(std::string_view talker);

// What the name of an export file says: the talker part and the format.
struct ExportName {
  std::string talker;  // as export_name_of_talker wrote it
  ExportFormat format = ExportFormat::JsonLines;
};

// The parts of `name` when it has exactly the shape export_file_name gives
// (start date or "begin", end date or "now", the stamp, ".md" or ".jsonl");
// nothing for any other name, such as a file still being written (".part").
std::optional<ExportName> parse_export_file_name(std::string_view name);

// What the Markdown header shows.
struct ExportHeader {
  std::string session;
  std::string talker;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  std::int64_t total = 0;
  std::string exported_at;  // local "%Y-%m-%d %H:%M:%S"
};

// One export file open for writing. Every error is an I/O error whose text is
// the system's text for the failure; the file keeps what was written before it.
class ExportWriter {
 public:
  // Creates `path`, or truncates it when it exists.
  [[nodiscard]] static Result<ExportWriter, AppError> create(const std::filesystem::path& path,
                                                                ExportFormat format);
  // A writer that appends the same bytes to `text` (which must outlive it)
  // instead of a file; it never fails.
  static ExportWriter in_memory(std::string& text, ExportFormat format);

  // The Markdown title block and the empty line after it; nothing for JSON Lines.
  [[nodiscard]] Status<AppError> header(const ExportHeader& h);
  // One message: a compact message object and "\n", or a Markdown line under
  // its day heading. `transcript` may be null.
  [[nodiscard]] Status<AppError> message(const MessageRecord& completed, const std::string* transcript);
  // Writes out the buffer and returns the file's size as the open file reports
  // it (0 when it cannot be read). The writer takes nothing more afterwards.
  [[nodiscard]] Result<std::uint64_t, AppError> finish();

 private:
  ExportWriter(std::unique_ptr<std::ofstream> file, ExportFormat format);
  Status<AppError> write(std::string_view bytes);
  Status<AppError> drain();

  std::unique_ptr<std::ofstream> file_;
  std::string* memory_ = nullptr;  // set: the text written into instead of the file
  ExportFormat format_;
  std::string buffer_;
  std::string line_;  // the message being written, reused from line to line
  std::string day_;   // the last day heading written
  // The day heading of the last message's UTC day, kept while the day goes on.
  std::optional<std::int64_t> heading_day_;
  std::string heading_;
};

}  // namespace morvane
