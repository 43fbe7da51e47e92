#include "core/message_body.h"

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

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// One decompression context and output chunk per thread, reused for every
// body: creating a context and clearing a fresh chunk per body cost more than
// decoding the short bodies themselves.
struct Decoder {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx{ZSTD_createDCtx()};
  std::unique_ptr<char[]> chunk{new char[ZSTD_DStreamOutSize()]};
};

// Decompresses every frame of `blob`, one after the other, into `out`.
// False on any decoding error, including input that ends inside a frame.
bool zstd_decompress_all(std::string_view blob, std::string& out) {
  thread_local Decoder decoder;
  ZSTD_DCtx* const ds = decoder.ctx.get();
  // A session reset leaves the context as freshly created, whatever the last body left in it.
  if (ds == nullptr || ZSTD_isError(ZSTD_DCtx_reset(ds, ZSTD_reset_session_only))) return false;
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  const std::size_t chunk = ZSTD_DStreamOutSize();
  bool frame_open = false;
  for (;;) {
    const std::size_t prev_in = in.pos;
    ZSTD_outBuffer ob{decoder.chunk.get(), chunk, 0};
    const std::size_t r = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(r)) return false;
    out.append(decoder.chunk.get(), ob.pos);
    if (r == 0) {
      frame_open = false;
    } else if (in.pos != prev_in || ob.pos > 0) {
      frame_open = true;
    }
    // All input taken and room left in the output: the decoder has nothing more.
    if (in.pos == in.size && ob.pos < ob.size) return !frame_open;
  }
}

// Text that is already valid is taken as it is; only broken text is rebuilt.
void assign_valid_utf8(std::string& out, std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    out.assign(bytes);
  } else {
    out = utf8_lossy(bytes);
  }
}

}  // namespace

std::string decode_content(StoredClass cls, std::string_view bytes) {
  std::string out;
  decode_content_into(out, cls, bytes);
  return out;
}

void decode_content_into(std::string& out, StoredClass cls, std::string_view bytes) {
  switch (cls) {
    case StoredClass::Text:
      return assign_valid_utf8(out, bytes);
    case StoredClass::Blob:
      if (!starts_with_zstd_magic(bytes)) return assign_valid_utf8(out, bytes);
      out.clear();
      if (!zstd_decompress_all(bytes, out)) {
        out.clear();
      } else if (!is_valid_utf8(out)) {
        out = utf8_lossy(out);
      }
      return;
    default:
      out.clear();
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
