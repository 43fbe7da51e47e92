/*
 * Checks that a progress token sent in request params comes back unchanged in the notification.
 * token_text takes the whole path: read_json parses the params, progress_token picks the token out
 * of _meta, and progress_notification writes it into a line from which the token's text is cut.
 * The last test fixes the order of members and the form of numbers.
 */
#include "mcp/progress_notice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcp/json_reader.h"

namespace morvane {
namespace {

// The token's JSON text as the notification writes it, or nothing.
std::optional<std::string> token_text(std::string_view params) {
  std::optional<nlohmann::json> token = progress_token(read_json(params));
  if (!token) return std::nullopt;
  // Without a total the token is the last member, so the line is the fixed head, the token and two
  // closing braces. A total would stand between the token and the braces.
  const std::string line = progress_notification(*token, {1, std::nullopt});
  const std::string head = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1,"progressToken":)";
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(line.size() - 2), "}}");
  return line.substr(head.size(), line.size() - head.size() - 2);
}

TEST(ProgressToken, StringsAndIntegersOnlyEchoedAsSent) {
  struct Case {
    std::string params;
    std::optional<std::string> token;  // as written back
  };
  // One mebibyte, which must come back in full.
  const std::string huge(1 << 20, 'x');
  const std::vector<Case> cases = {
      {R"({"_meta":{"progressToken":"abc"}})", R"("abc")"},
      {R"({"_meta":{"progressToken":""}})", R"("")"},
      {R"({"_meta":{"progressToken":"引号\"反斜杠\\换行\n\u0001é"}})", R"("引号\"反斜杠\\换行\n\u0001é")"},
      {R"({"_meta":{"progressToken":"\u00e9\ud83d\ude00"}})", "\"é😀\""},
      {R"({"_meta":{"progressToken":")" + huge + R"("}})", "\"" + huge + "\""},
      {R"({"_meta":{"progressToken":0}})", "0"},
      {R"({"_meta":{"progressToken":-1}})", "-1"},
      {R"({"_meta":{"progressToken":9223372036854775807}})", "9223372036854775807"},
      {R"({"_meta":{"progressToken":-9223372036854775808}})", "-9223372036854775808"},
      {R"({"_meta":{"progressToken":18446744073709551615}})", "18446744073709551615"},
      {R"({"name":"get_stats","_meta":{"other":1,"progressToken":7},"arguments":{}})", "7"},
      // Anything else is no token at all.
      {R"({"_meta":{"progressToken":18446744073709551616}})", std::nullopt},
      {R"({"_meta":{"progressToken":-9223372036854775809}})", std::nullopt},
      {R"({"_meta":{"progressToken":1.5}})", std::nullopt},
      {R"({"_meta":{"progressToken":1.0}})", std::nullopt},
      {R"({"_meta":{"progressToken":1e3}})", std::nullopt},
      {R"({"_meta":{"progressToken":null}})", std::nullopt},
      {R"({"_meta":{"progressToken":true}})", std::nullopt},
      {R"({"_meta":{"progressToken":{"a":1}}})", std::nullopt},
      {R"({"_meta":{"progressToken":["a"]}})", std::nullopt},
      {R"({"_meta":{}})", std::nullopt},
      {R"({"_meta":null})", std::nullopt},
      {R"({"_meta":"progressToken"})", std::nullopt},
      {R"({"progressToken":"top-level"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(["_meta"])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_text(c.params), c.token) << c.params.substr(0, 80);
  }
}

TEST(ProgressNotification, MembersInNameOrderAndWholeFiguresWithoutFraction) {
  struct Case {
    ProgressReport report;
    std::string params;
  };
  // A whole figure such as 120 is written without ".0". 1e20 is beyond the 64-bit integers and
  // keeps the library's form, 1e+20. Without a total the member is left out, not written as null.
  const std::vector<Case> cases = {
      {{0, 120}, R"({"progress":0,"progressToken":"t","total":120})"},
      {{1024, std::nullopt}, R"({"progress":1024,"progressToken":"t"})"},
      {{1.5, 2}, R"({"progress":1.5,"progressToken":"t","total":2})"},
      {{1.0001, 2}, R"({"progress":1.0001,"progressToken":"t","total":2})"},
      {{1e20, 1e20}, R"({"progress":1e+20,"progressToken":"t","total":1e+20})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_notification("t", c.report),
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":)" + c.params + "}");
  }
}

}  // namespace
}  // namespace morvane
