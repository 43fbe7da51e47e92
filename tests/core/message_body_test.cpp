/*
 * Checks how a stored message body becomes text and how a sender name in front of it is split off.
 * decode_content goes by the storage class: text is repaired to valid UTF-8, a BLOB is
 * decompressed if it starts as a zstd frame and otherwise read as text, and numbers and NULL give
 * an empty string. Two local helpers build the frames with the zstd library itself, so expected
 * results do not depend on the decoder. The sender tests work on plain strings.
 */
#include "core/message_body.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

namespace morvane {
namespace {

// The UTF-8 form of U+FFFD, which stands in for invalid input. A sequence cut short, such as E4
// B8, yields one of them and not one per byte.
const std::string kFffd = "\xEF\xBF\xBD";

std::string zstd_frame(const std::string& plain) {
  // ZSTD_compressBound gives the worst-case size, so the compression cannot run out of room; the
  // string is then cut to the bytes really written.
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame written by the streaming encoder, without the content size in its header.
std::string zstd_streamed_frame(const std::string& plain) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Without the size in the header, a decoder cannot allocate its output up front and has to grow
  // it while decoding.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // With ZSTD_e_end the return value is the number of bytes still to be flushed, so 0 means that
  // the frame is complete.
  const std::size_t left = ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  return out;
}

TEST(DecodeContent, StoredClasses) {
  const std::string frame = zstd_frame("hello ");
  struct Case {
    // Damage anywhere empties the whole body: a good first frame is dropped when the second is cut
    // or junk follows. Three magic bytes do not make a frame, so they are read as text: 28 is "(",
    // B5 is invalid and 2F is "/".
    const char* name;
    StoredClass cls;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain text", StoredClass::Text, "你好 hi", "你好 hi"},
      {"invalid text", StoredClass::Text, "a\xC3\x28\xE4\xB8", "a" + kFffd + "(" + kFffd},
      {"one frame", StoredClass::Blob, zstd_frame("你好"), "你好"},
      {"frames back to back", StoredClass::Blob, frame + zstd_frame("world"), "hello world"},
      {"frame without content size", StoredClass::Blob, zstd_streamed_frame("streamed"), "streamed"},
      {"empty frame", StoredClass::Blob, zstd_frame(""), ""},
      {"frame of invalid UTF-8", StoredClass::Blob, zstd_frame("x\xFFy"), "x" + kFffd + "y"},
      {"cut frame", StoredClass::Blob, frame.substr(0, frame.size() - 2), ""},
      {"magic alone", StoredClass::Blob, "\x28\xB5\x2F\xFD", ""},
      {"second frame cut", StoredClass::Blob, frame + frame.substr(0, frame.size() - 1), ""},
      {"garbage after a frame", StoredClass::Blob, frame + "junk", ""},
      {"three magic bytes", StoredClass::Blob, "\x28\xB5\x2F", "(" + kFffd + "/"},
      {"other blob", StoredClass::Blob, "ab\xFD", "ab" + kFffd},
      {"integer", StoredClass::Integer, "42", ""},
      {"real", StoredClass::Real, "4.2", ""},
      {"null", StoredClass::Null, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_content(c.cls, c.bytes), c.expected) << c.name;
}

TEST(DecodeContent, LargeFrameDecodesWhole) {
  std::string plain;
  // Grows to at least 3 MiB, so the output spans many decoding steps.
  for (int i = 0; plain.size() < (3u << 20); ++i) plain += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(decode_content(StoredClass::Blob, zstd_frame(plain)), plain);
}

// Bodies are decoded one after another on the same thread; a broken body
// must leave nothing behind for the next one.
TEST(DecodeContent, EachBodyStartsAfresh) {
  const std::string frame = zstd_frame("first ");
  std::string big;  // varied enough that its frame runs to many blocks
  // A fixed generator, so each run gets the same text. Unsigned overflow wraps by definition, and
  // the letter is taken from the upper bits, which vary better than the low ones.
  for (unsigned x = 1; big.size() < 300000; x = x * 1103515245u + 12345u) {
    big.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } sequence[] = {
      {"cut frame", frame.substr(0, frame.size() - 3), ""},
      {"whole frame after a cut one", zstd_frame("next"), "next"},
      {"garbage after a frame", frame + "junk", ""},
      {"streamed frame", zstd_streamed_frame("streamed"), "streamed"},
      {"large frame cut inside", zstd_frame(big).substr(0, 1000), ""},
      {"large frame", zstd_frame(big), big},
      {"magic alone", "\x28\xB5\x2F\xFD", ""},
      {"two frames", frame + zstd_frame("second"), "first second"},
  };
  // The second round also puts the first case after the last one, and repeats every case on a
  // decoder that has already met broken input.
  for (int round = 0; round < 2; ++round) {
    for (const auto& s : sequence) EXPECT_EQ(decode_content(StoredClass::Blob, s.bytes), s.expected) << s.name;
  }
}

// Only the first colon and line feed count, the name may contain spaces, and nothing is trimmed.
// Without that pair the sender is empty and the body comes back whole; ":\nx" also gives an empty
// sender but loses the separator.
TEST(SenderPrefix, SplitAtFirstColonLineFeed) {
  struct Case {
    std::string body, sender, rest;
  } cases[] = {
      {"wxid_a:\nhello", "wxid_a", "hello"},
      {"some words here:\n hi:\nthere ", "some words here", " hi:\nthere "},
      {":\nx", "", "x"},
      {"no prefix: at all\n", "", "no prefix: at all\n"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto [sender, rest] = split_sender_prefix(c.body);
    EXPECT_EQ(sender, c.sender) << c.body;
    EXPECT_EQ(rest, c.rest) << c.body;
  }
}

// Stricter than the split: a name of 128 characters, or one with a space or "<", leaves the text
// untouched, while 127 characters, a tab or an empty name pass. Only after a prefix was removed is
// the rest trimmed, ideographic spaces (E3 80 80) included, so " no prefix " keeps its blanks.
TEST(SenderPrefix, StripOnlyPlausibleUserNames) {
  const std::string p127(127, 'a');
  const std::string p128(128, 'a');
  struct Case {
    std::string text, expected;
  } cases[] = {
      {":\n  rest\t", "rest"},
      {"wxid_a:\n\xE3\x80\x80hi\xE3\x80\x80", "hi"},
      {p127 + ":\n x ", "x"},
      {p128 + ":\n x ", p128 + ":\n x "},
      {"two words:\n x ", "two words:\n x "},
      {"<msg>:\n x ", "<msg>:\n x "},
      {"tab\tok:\n x ", "x"},
      {" no prefix ", " no prefix "},
      {"a:\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_sender_prefix(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace morvane
