#include "core/text.h"

#include <zstd.h>

#include <memory>

#include "core/utf8.h"

namespace morvane {
namespace {

constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

bool starts_with_zstd_magic(std::string_view bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == kZstdMagic[0] &&
         static_cast<unsigned char>(bytes[1]) == kZstdMagic[1] &&
         static_cast<unsigned char>(bytes[2]) == kZstdMagic[2] &&
         static_cast<unsigned char>(bytes[3]) == kZstdMagic[3];
}

struct DStreamFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// Decompresses every frame of `blob`, one after the other, into `out`.
// False on any decoding error, including input that ends inside a frame.
bool zstd_decompress_all(std::string_view blob, std::string& out) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> ds(ZSTD_createDStream());
  if (!ds) return false;
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  const std::size_t chunk = ZSTD_DStreamOutSize();
  bool frame_open = false;
  for (;;) {
    const std::size_t old = out.size();
    const std::size_t prev_in = in.pos;
    out.resize(old + chunk);
    ZSTD_outBuffer ob{out.data() + old, chunk, 0};
    const std::size_t r = ZSTD_decompressStream(ds.get(), &ob, &in);
    out.resize(old + ob.pos);
    if (ZSTD_isError(r)) return false;
    if (r == 0) {
      frame_open = false;
    } else if (in.pos != prev_in || ob.pos > 0) {
      frame_open = true;
    }
    // All input taken and room left in the output: the decoder has nothing more.
    if (in.pos == in.size && ob.pos < ob.size) return !frame_open;
  }
}

}  // namespace

std::string decode_content(StoredClass cls, std::string_view bytes) {
  switch (cls) {
    case StoredClass::Text:
      return utf8_lossy(bytes);
    case StoredClass::Blob:
      if (starts_with_zstd_magic(bytes)) {
        std::string out;
        if (!zstd_decompress_all(bytes, out)) return std::string();
        return utf8_lossy(out);
      }
      return utf8_lossy(bytes);
    default:
      return std::string();
  }
}

std::pair<std::string_view, std::string_view> split_sender_prefix(std::string_view body) {
  const std::size_t n = body.find(":\n");
  if (n == std::string_view::npos) return {std::string_view(), body};
  return {body.substr(0, n), body.substr(n + 2)};
}

std::string_view strip_sender_prefix(std::string_view text) {
  // A real prefix is a user name: short, with no markup and no spaces.
  constexpr std::size_t kMaxPrefixBytes = 127;
  const std::size_t n = text.find(":\n");
  if (n == std::string_view::npos) return text;
  const std::string_view before = text.substr(0, n);
  if (n > kMaxPrefixBytes || before.find_first_of("< ") != std::string_view::npos) return text;
  return trim_ws(text.substr(n + 2));
}

}  // namespace morvane
