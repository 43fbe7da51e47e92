// Body decoding on any stored value. Raw input in every storage class: text
// and blobs without the zstd magic read as their bytes made valid UTF-8,
// numbers and NULL as empty text, zstd blobs as valid UTF-8 or empty text.
// Built input: text split into one to three zstd frames, stored back to back
// and possibly cut short, decodes to the whole text, to the frames that are
// left, or to empty text when a frame is cut inside. Decoding into a string
// that held an earlier body gives the same text.
#include <fuzzer/FuzzedDataProvider.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_body.h"
#include "core/utf8.h"
#include "fuzz_check.h"

using namespace morvane;

namespace {

std::string frame(std::string_view text, int level) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
  FUZZ_CHECK(!ZSTD_isError(n), "compressing a test frame");
  out.resize(n);
  return out;
}

std::string decode(StoredClass cls, std::string_view bytes) {
  std::string text = decode_content(cls, bytes);
  // The same over a string that still holds an earlier body.
  static std::string reused = "an earlier body";
  decode_content_into(reused, cls, bytes);
  FUZZ_CHECK(reused == text, "decoding into a used string gives the same text");
  FUZZ_CHECK(is_valid_utf8(text), "a decoded body is valid UTF-8");
  return text;
}

bool has_zstd_magic(std::string_view bytes) { return bytes.starts_with("\x28\xB5\x2F\xFD"); }

void raw(std::string_view bytes) {
  for (StoredClass cls : {StoredClass::Null, StoredClass::Integer, StoredClass::Real}) {
    FUZZ_CHECK(decode(cls, bytes).empty(), "NULL and numbers are empty text");
  }
  FUZZ_CHECK(decode(StoredClass::Text, bytes) == utf8_lossy(bytes), "text is its bytes made valid");
  const std::string blob = decode(StoredClass::Blob, bytes);
  if (!has_zstd_magic(bytes)) FUZZ_CHECK(blob == utf8_lossy(bytes), "a plain blob is its bytes made valid");
}

void frames(FuzzedDataProvider& in) {
  const int count = in.ConsumeIntegralInRange(1, 3);
  const int level = in.ConsumeIntegralInRange(1, 5);
  std::vector<std::string> parts(static_cast<std::size_t>(count));
  for (std::string& p : parts) p = in.ConsumeRandomLengthString(1 << 14);
  std::string blob, whole, before_last;
  for (const std::string& p : parts) {
    before_last = whole;
    whole += p;
    blob += frame(p, level);
  }
  const std::size_t last_size = frame(parts.back(), level).size();
  const std::size_t cut = in.ConsumeIntegralInRange<std::size_t>(0, last_size);
  blob.resize(blob.size() - cut);
  const std::string text = decode(StoredClass::Blob, blob);
  if (!has_zstd_magic(blob)) {
    // Too little of a single frame left to be one.
    FUZZ_CHECK(text == utf8_lossy(blob), "a plain blob is its bytes made valid");
  } else if (cut == 0) {
    FUZZ_CHECK(text == utf8_lossy(whole), "whole frames decode to their text");
  } else if (cut == last_size) {
    FUZZ_CHECK(text == utf8_lossy(before_last), "the frames left decode to their text");
  } else {
    FUZZ_CHECK(text.empty(), "a frame cut inside decodes to empty text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] % 2 == 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    frames(in);
  } else {
    raw(fuzz::as_text(data, size));
  }
  return 0;
}
