/*
 * Checks the icon in its two forms: as a PNG, walked chunk by chunk with each checksum recomputed,
 * and as a data URI whose Base64 must decode to the same bytes. The decoder and the checksum are
 * written out here, so the results do not rest on the code being tested. The pixels are not
 * decompressed.
 */
#include "mcp/icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvane {
namespace {

// PNG integers are big-endian. The cast to uint8_t comes first because a char of 0x80 or more may
// be negative and would fill the upper bits with ones. Four bytes must exist from at onwards.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Standard Base64 with padding back to bytes; stops at the first "=".
std::string decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Never cleared: used bits move up and the 0xFF mask drops them. For "TQ==", 19 and 16 give 1232
  // with count 12, and 1232 >> 4 is 77, "M".
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) {
    crc ^= std::uint8_t(ch);
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(Icon, IsA512SquareRgbaPngWithThreeSoundChunks) {
  std::string_view png = icon_png();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::vector<std::string> kinds;
  std::size_t at = 8;
  // Twelve bytes surround the data: length, kind and checksum, four each. The 13-byte IHDR at 8
  // puts the next chunk at 33.
  while (at + 12 <= png.size()) {
    std::uint32_t len = be32(png, at);
    ASSERT_LE(at + 12 + len, png.size());
    std::string_view kind_and_data = png.substr(at + 4, 4 + len);
    kinds.emplace_back(kind_and_data.substr(0, 4));
    EXPECT_EQ(be32(png, at + 8 + len), crc32(kind_and_data)) << kinds.back();
    if (kinds.back() == "IHDR") {
      ASSERT_EQ(len, 13u);
      EXPECT_EQ(be32(png, at + 8), 512u);   // width
      EXPECT_EQ(be32(png, at + 12), 512u);  // height
      EXPECT_EQ(png[at + 16], 8);           // bit depth
      EXPECT_EQ(png[at + 17], 6);           // RGBA
      EXPECT_EQ(png[at + 20], 0);           // not interlaced
    }
    if (kinds.back() == "IDAT") {
      // A zlib stream: deflate method and a header checksum divisible by 31.
      std::uint8_t cmf = std::uint8_t(png[at + 8]), flg = std::uint8_t(png[at + 9]);
      EXPECT_EQ(cmf & 0x0F, 8);
      EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    }
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(Icon, DataUriIsPaddedStandardBase64OfThePng) {
  std::string uri = icon_data_uri();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(uri.rfind(prefix, 0), 0u);
  std::string b64 = uri.substr(prefix.size());
  // Each started group of three bytes takes four characters: 4 bytes would give 4 * (6 / 3) = 8.
  EXPECT_EQ(b64.size(), 4 * ((icon_png().size() + 2) / 3));
  EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(decode_base64(b64), icon_png());
}

}  // namespace
}  // namespace morvane
