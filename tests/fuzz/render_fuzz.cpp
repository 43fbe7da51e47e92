// Rendering on any message body, as the store gives it (valid UTF-8 after
// decoding), of any kind: render_content, the system-notice template rule,
// the whole shown text of a record and the last-message preview. Every output
// is valid UTF-8 and bounded by the input (a notice's template fills stay
// within their budget), the caps on characters hold, and work per input is
// bounded by the run's time limit per input (tests/fuzz/run.sh).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message_body.h"
#include "core/message_record.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "mcp/render.h"

using namespace morvane;

namespace {

constexpr std::int64_t kBases[] = {1, 3, 34, 43, 47, 48, 49, 50, 10000, 10002, 37, 42};
constexpr std::int64_t kSubs[] = {0, 6, 19, 57, 5};

void check_text(const std::string& out, std::size_t max_bytes, const char* what) {
  FUZZ_CHECK(is_valid_utf8(out), what);
  FUZZ_CHECK(out.size() <= max_bytes, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::int64_t base = in.ConsumeBool() ? in.PickValueInArray(kBases) : in.ConsumeIntegral<std::int64_t>();
  const std::int64_t sub = in.ConsumeBool() ? in.PickValueInArray(kSubs) : in.ConsumeIntegral<std::int32_t>();
  const bool recalled = in.ConsumeBool();
  std::optional<std::string> transcript;
  if (in.ConsumeBool()) transcript = utf8_lossy(in.ConsumeRandomLengthString(64));
  const std::string content = utf8_lossy(in.ConsumeRemainingBytesAsString());
  const std::size_t n = content.size();
  const std::size_t spoken = transcript ? transcript->size() : 0;

  const std::string rendered = render_content(base, sub, content, transcript);
  check_text(rendered, 3 * n + spoken + 64, "render_content is valid UTF-8 and bounded");
  const std::string_view t = trim_ws(content);
  switch (base) {
    case 1:
    case 10000:
      FUZZ_CHECK(rendered == t, "text is shown trimmed and uncut");
      break;
    case 34:
      FUZZ_CHECK(rendered == "[语音]" || rendered == "[语音] 转写：" + std::string(trim_ws(*transcript)),
                 "voice shows its transcript or nothing");
      break;
    case 49:
      // A quote without its author is its reply text alone.
      if (sub == 57) break;
      [[fallthrough]];
    case 3: case 43: case 47: case 48: case 50:
      FUZZ_CHECK(rendered.starts_with("["), "media kinds start with their label");
      break;
    default:
      FUZZ_CHECK(char_count(rendered) <= 201, "other kinds are cut to 200 characters");
  }
  // A search hit's text.
  FUZZ_CHECK(char_count(truncate_chars(trim_ws(render_content(base, sub, content)), 300)) <= 301,
             "search hits are cut to 300 characters");

  // A system notice as completion passes it on, and the record's shown text.
  const std::string_view notice = strip_sender_prefix(trim_ws(content));
  const std::string filled = system_message_text(notice);
  check_text(filled, 4 * notice.size() + (std::size_t{1} << 20), "a filled notice stays within its budget");

  MessageRecord r;
  r.local_type = static_cast<std::int64_t>((static_cast<std::uint64_t>(sub) << 32) |
                                           (static_cast<std::uint64_t>(base) & 0xFFFFFFFF));
  r.content = content;
  r.display_text = std::string(notice);
  r.recalled = recalled;
  const std::string shown = message_text(r, transcript);
  check_text(shown, 4 * n + spoken + (std::size_t{1} << 20) + 64, "the shown text is valid and bounded");
  FUZZ_CHECK(!recalled || shown.starts_with("[已撤回] "), "a recalled message is marked");

  const std::string preview = preview_text(content, r.local_type);
  check_text(preview, n + 32, "the preview is valid UTF-8 and bounded");
  return 0;
}
