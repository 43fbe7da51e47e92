/*
 * Compares the platform helpers with fixed answers: published test vectors for MD5 and Base64, and
 * a round trip for paths. Each table row is one input with its expected text, and a mismatch
 * prints the input and lets the remaining rows run.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(Platform, Md5HexRfc1321Vectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"\xE7\xBE\xA4", "532575314791e9ca0f1c35549f763831"},  // "群": the bytes of the UTF-8 text
  };
  for (const auto& c : cases) EXPECT_EQ(platform::md5_hex(c.in), c.want) << c.in;
}

TEST(Platform, Base64Rfc4648Vectors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::base64(c.in), c.want) << c.in;
  // No line breaks, however long the input.
  const std::string encoded = platform::base64(std::string(3000, 'x'));
  // 3000 bytes are 1000 groups of three, each encoded as four characters: 4000 exactly, with no
  // padding. One line break would already raise the size.
  EXPECT_EQ(encoded.size(), 4000u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

// The text mixes Chinese, a space, a separator and an accented letter, so a conversion through a
// narrow code page would lose characters.
TEST(Platform, PathsRoundTripAsUtf8) {
  const std::string text = "聊天 记录/数据 Ä";
  EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(text)), text);
}

}  // namespace
}  // namespace morvane
