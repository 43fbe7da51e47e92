// The export file name for any talker and any range. The name holds only
// ASCII letters, digits, "-", "@", "_" and the one "." of its extension; each
// character of the talker becomes exactly one character of the name, kept
// when it is allowed; and the name joined to the export directory is a file
// directly inside that directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/platform.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "mcp/export_file.h"

using namespace morvane;

namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '@' ||
         c == '_';
}

std::optional<std::int64_t> maybe_time(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  // Mostly times near the present, sometimes any 64-bit value.
  if (in.ConsumeBool()) return in.ConsumeIntegral<std::int64_t>();
  return in.ConsumeIntegralInRange<std::int64_t>(0, 4102444800);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string stamp = now_stamp();
  static const std::filesystem::path export_dir = std::filesystem::path("/data/root") / "export" / "mcp";
  FuzzedDataProvider in(data, size);
  const std::optional<std::int64_t> start = maybe_time(in);
  const std::optional<std::int64_t> end = maybe_time(in);
  const bool markdown = in.ConsumeBool();
  const std::string talker = in.ConsumeRemainingBytesAsString();

  const std::string name = export_file_name(talker, start, end, stamp,
                                            markdown ? ExportFormat::Markdown : ExportFormat::JsonLines);
  const std::string extension = markdown ? ".md" : ".jsonl";
  FUZZ_CHECK(name.ends_with(extension), "the name ends with the format's extension");
  const std::string stem = name.substr(0, name.size() - extension.size());
  for (char c : stem) FUZZ_CHECK(allowed(c), "only allowed characters before the extension");

  std::size_t pos = 0, at = 0;
  while (pos < talker.size()) {
    const std::size_t begin = pos;
    next_char(talker, pos);
    const std::string_view original = std::string_view(talker).substr(begin, pos - begin);
    FUZZ_CHECK(at < stem.size(), "each character of the talker is one character of the name");
    const bool kept = original.size() == 1 && allowed(original[0]);
    FUZZ_CHECK(stem[at] == (kept ? original[0] : '_'), "allowed characters are kept, others become \"_\"");
    ++at;
  }
  const std::string tail = "_" + (start ? format_date(*start) : std::string("begin")) + "_" +
                           (end ? format_date(*end) : std::string("now")) + "_" + stamp;
  FUZZ_CHECK(stem.substr(at) == tail, "the talker is followed by the range and the stamp");

  const std::filesystem::path file = export_dir / platform::path_from_utf8(name);
  FUZZ_CHECK(file.parent_path() == export_dir && file.filename() == platform::path_from_utf8(name),
             "the file lies directly inside the export directory");
  FUZZ_CHECK(file.lexically_normal() == file, "the joined path needs no normalising");
  return 0;
}
