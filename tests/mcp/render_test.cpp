/*
 * Fixes the texts that message bodies are turned into, mostly through tables of bodies and
 * expected results. render_content works from a kind, a sub-type and a body; system_message_text
 * fills in the template of a notice; message_text joins the two for a whole record and adds the
 * recall mark; preview_text gives a short form with limits of its own. The bodies are fragments of
 * XML, some of them not well formed. The last test feeds in bodies of about ten megabytes, where
 * repeated scanning or unlimited substitution would show.
 */
#include "mcp/render.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvane {
namespace {

// The default character takes three bytes in UTF-8, so a limit that counted bytes would fail: 200
// of them are 600 bytes.
std::string chars(std::size_t n, const std::string& c = "字") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += c;
  return out;
}

// 2 to the power of 32. A local_type is the base kind plus the sub-type times this, so 49 + 57 *
// kSub is base 49 with sub-type 57.
constexpr std::int64_t kSub = 4294967296LL;

TEST(RenderContent, EveryKind) {
  // Kinds 1 and 10000 come back whole at 500 and 300 characters. Kinds without a label of their
  // own, such as 10002 or 42, are cut after 200 characters with "…" added, and exactly 200 stay as
  // they are. Labelled kinds fall back step by step: a location uses poiname, then label, then the
  // bare label "[位置]"; a link uses the title, then des, and a title of only white space counts as
  // missing.
  struct Case {
    const char* name;
    std::int64_t base, sub;
    std::string text;
    std::optional<std::string> transcript;
    std::string expected;
  } cases[] = {
      {"text trimmed", 1, 0, " \xE3\x80\x80hi there\n", std::nullopt, "hi there"},
      {"long text uncut", 1, 0, chars(500), std::nullopt, chars(500)},
      {"system notice uncut", 10000, 0, chars(300), std::nullopt, chars(300)},
      {"image", 3, 0, "<img/>", std::nullopt, "[图片]"},
      {"voice", 34, 0, "<voicemsg/>", std::nullopt, "[语音]"},
      {"voice with transcript", 34, 0, "", " 你好 \n", "[语音] 转写：你好"},
      {"voice with blank transcript", 34, 0, "", " \xE3\x80\x80\t", "[语音]"},
      {"video", 43, 0, "", std::nullopt, "[视频]"},
      {"sticker", 47, 0, "", std::nullopt, "[表情]"},
      {"transcript ignored off voice", 1, 0, "hi", "spoken", "hi"},
      {"location poiname", 48, 0, "<msg><location x=\"1\" poiname=\"Cafe\" label=\"St\"/></msg>", std::nullopt,
       "[位置] Cafe"},
      {"location empty poiname", 48, 0, "<location poiname=\"\" label=\"Main Street\"/>", std::nullopt,
       "[位置] Main Street"},
      {"location without names", 48, 0, "<location x=\"1\"/>", std::nullopt, "[位置]"},
      {"locationx is no location", 48, 0, "<locationx poiname=\"A\"/>", std::nullopt, "[位置]"},
      {"file", 49, 6, "<appmsg><title>a.pdf</title></appmsg>", std::nullopt, "[文件] a.pdf"},
      {"file without title", 49, 6, "<appmsg><des>d</des></appmsg>", std::nullopt, "[文件]"},
      {"forward bundle", 49, 19, "<appmsg><title>聊天记录</title></appmsg>", std::nullopt, "[合并转发] 聊天记录"},
      {"forward bundle without title", 49, 19, "<appmsg/>", std::nullopt, "[合并转发]"},
      {"link title", 49, 5, "<appmsg><title><![CDATA[News]]></title><des>d</des></appmsg>", std::nullopt,
       "[链接/卡片] News"},
      {"link des", 49, 0, "<appmsg><title> </title><des>only des</des></appmsg>", std::nullopt,
       "[链接/卡片] only des"},
      {"link bare", 49, 33, "<appmsg/>", std::nullopt, "[链接/卡片]"},
      {"call", 50, 0, "<voipmsg/>", std::nullopt, "[通话]"},
      {"system message 10002 capped", 10002, 0, chars(250), std::nullopt, chars(200) + "…"},
      {"friend request short", 37, 0, " <msg/> ", std::nullopt, "<msg/>"},
      {"contact card 200 chars", 42, 0, chars(200, "a"), std::nullopt, chars(200, "a")},
      {"negative base", -5, -1, chars(201, "b"), std::nullopt, chars(200, "b") + "…"},
      {"sub-type ignored off 49", 1, 57, "x", std::nullopt, "x"},
  };
  for (const auto& c : cases) {
    // Stays empty when the case has no transcript, which is not the same as a blank one. The view
    // refers to the string held by the case.
    std::optional<std::string_view> transcript;
    if (c.transcript) transcript = *c.transcript;
    EXPECT_EQ(render_content(c.base, c.sub, c.text, transcript), c.expected) << c.name;
  }
}

TEST(RenderContent, Quote) {
  // A quote with an author reads "[回复 author：quoted] reply", the reply being the title or else
  // des. The quoted text is cut after 80 characters, but the reply is cut at 200 only when there
  // is no author. A "wxid_x:" line in front of the quoted text is dropped, while "a b:" is kept
  // because of its space.
  struct Case {
    const char* name;
    // Entities are decoded one after another, so &amp;lt;x becomes &lt;x and then <x, which is
    // taken for markup and shown as the placeholder. 1 &amp;lt; 2 ends as 1 < 2 and stays text.
    std::string body;
    std::string expected;
  } cases[] = {
      {"image quoted with sender prefix",
       "<appmsg><title>ok</title><refermsg><displayname>A</displayname>"
       "<content>wxid_x:\n&lt;b&gt;</content></refermsg></appmsg>",
       "[回复 A：[图片/卡片等原消息]] ok"},
      {"text quoted", "<title>yes</title><displayname>B</displayname><content> wxid_y:\n  hello  </content>",
       "[回复 B：hello] yes"},
      {"reference alone", "<displayname>B</displayname><content>hello</content>", "[回复 B：hello]"},
      {"des as reply", "<des>d</des><displayname>B</displayname><content>c</content>", "[回复 B：c] d"},
      {"no quoted content", "<title>t</title><displayname>B</displayname>", "[回复 B：] t"},
      {"quoted text capped", "<displayname>B</displayname><content>" + chars(81) + "</content>",
       "[回复 B：" + chars(80) + "…]"},
      {"reply never cut with a reference", "<title>" + chars(300) + "</title><displayname>B</displayname>",
       "[回复 B：] " + chars(300)},
      {"prefix with a space kept", "<displayname>B</displayname><content>a b:\nhi</content>",
       "[回复 B：a b:\nhi]"},
      {"entities decoded in sequence", "<displayname>B</displayname><content>&amp;lt;x</content>",
       "[回复 B：[图片/卡片等原消息]]"},
      {"entities decoded as text", "<displayname>B</displayname><content>1 &amp;lt; 2</content>",
       "[回复 B：1 < 2]"},
      {"without author: reply capped", "<title>" + chars(201) + "</title><content>c</content>",
       chars(200) + "…"},
      {"without author or reply", "<content>c</content>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render_content(49, 57, c.body), c.expected) << c.name;
}

// The template sits in CDATA, so tmpl can hold quotation marks and angle brackets as they are.
// extra goes after the link list but inside content_template, which is where the cases put a
// separator or a replacemsg.
std::string notice(const std::string& tmpl, const std::string& links, const std::string& extra = "") {
  return "<sysmsg type=\"sysmsgtemplate\"><sysmsgtemplate><content_template><template><![CDATA[" + tmpl +
         "]]></template><link_list>" + links + "</link_list>" + extra + "</content_template></sysmsgtemplate></sysmsg>";
}

// An empty list gives a link that has a name but no nickname.
std::string link(const std::string& name, std::initializer_list<std::string> nicknames) {
  std::string out = "<link name=\"" + name + "\" type=\"link_profile\"><memberlist>";
  for (const auto& n : nicknames) out += "<member><nickname><![CDATA[" + n + "]]></nickname></member>";
  return out + "</memberlist></link>";
}

TEST(SystemMessageText, Templates) {
  // $name$ is replaced by the nicknames of the link with that name, joined by "、" or by the
  // trimmed separator element. A placeholder without a usable link is removed, but a dollar sign
  // without a partner stays: "$a$ pay $5" loses $a$ and, after trimming, leaves "pay $5". Links
  // are applied in order to the text so far, so $a$ can become $b$ and then B. A link without an
  // end tag is not used, nor is what follows it.
  struct Case {
    const char* name;
    // When the template is missing or its result is blank, the text comes from another element of
    // the body. replacemsg wins over text and content even if it comes later, and with none of
    // them the result is empty.
    std::string body;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"plain text", "你撤回了一条消息", "你撤回了一条消息"},
      {"two names, default separator", notice("$username$ joined", link("username", {"A", "B"})), "A、B joined"},
      {"separator element", notice("$u$ joined", link("u", {"A", "B"}), "<separator>, </separator>"),
       "A,B joined"},
      {"invite",
       notice("\"$username$\"邀请\"$names$\"加入了群聊", link("username", {"张三"}) + link("names", {"李四", "王五"})),
       "\"张三\"邀请\"李四、王五\"加入了群聊"},
      {"unmatched placeholder dropped", notice("$x$ joined", ""), "joined"},
      {"unclosed dollar kept", notice("pay $5", ""), "pay $5"},
      {"placeholder then unclosed", notice("$a$ pay $5", ""), "pay $5"},
      {"name matched inside username=", notice("$u$ here", "<link username=\"u\"><nickname>N</nickname></link>"),
       "N here"},
      {"link without name", notice("$u$ here", "<link type=\"x\"><nickname>N</nickname></link>"), "here"},
      {"link without nickname", notice("$u$ here", link("u", {})), "here"},
      {"empty nickname not doubling the next",
       notice("$u$ joined", "<link name=\"u\"><nickname></nickname><nickname>B</nickname></link>"), "B joined"},
      {"nicknames trimmed", notice("$u$!", link("u", {" A ", "\tB"})), "A、B!"},
      {"link_list is no link", notice("$u$ x", "<link_list name=\"u\"><nickname>N</nickname></link_list>"), "x"},
      {"unclosed link stops scanning",
       notice("$a$ $b$", link("a", {"A"}) + "<link name=\"b\"><nickname>B</nickname>"), "A"},
      {"later link sees earlier substitution", notice("$a$", link("a", {"$b$"}) + link("b", {"B"})), "B"},
      {"blank result falls back",
       notice("$gone$", "", "<replacemsg><![CDATA[replaced]]></replacemsg>"), "replaced"},
      {"no template falls back", "<sysmsg type=\"sysmsgtemplate\"><content>c</content></sysmsg>", "c"},
      {"no sysmsgtemplate: fallback only", "<sysmsg><template>t</template><text>x</text></sysmsg>", "x"},
      {"replacemsg first", "<sysmsg><text>x</text><replacemsg>r</replacemsg><content>c</content></sysmsg>", "r"},
      {"nothing usable", "<sysmsg><other>o</other></sysmsg>", ""},
      {"entities not decoded", "<sysmsg><replacemsg>a &amp; b</replacemsg></sysmsg>", "a &amp; b"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_message_text(c.body), c.expected) << c.name;
}

// The text of a completed record: a notice is built from its template, only
// then rendered; the recall mark goes in front of any kind.
TEST(MessageText, CompletedRecords) {
  // This string hides the notice() helper within the test.
  const std::string notice =
      "<sysmsg type=\"sysmsgtemplate\"><sysmsgtemplate><content_template><template><![CDATA[\"$username$\"加入了群聊]]>"
      "</template><link_list><link name=\"username\"><nickname>小X</nickname></link></link_list>"
      "</content_template></sysmsgtemplate></sysmsg>";
  // Only kind 10000 is read as a notice: "<sysmsg/>" with kind 10002 stays as it is, while
  // "<a>$x$</a>" with kind 10000 has no element to take a text from and gives an empty result. The
  // transcript passed with it changes nothing, as the kind is not voice.
  struct Case {
    std::int64_t local_type;
    std::string display_text;
    bool recalled;
    std::optional<std::string_view> transcript;
    std::string expected;
  } cases[] = {
      {10000, notice, false, std::nullopt, "\"小X\"加入了群聊"},
      {10000, "你撤回了一条消息", true, std::nullopt, "[已撤回] 你撤回了一条消息"},
      {10002, "<sysmsg/>", false, std::nullopt, "<sysmsg/>"},
      {1, " hi ", true, std::nullopt, "[已撤回] hi"},
      {34, "", false, " 你好 ", "[语音] 转写：你好"},
      {10000, "<a>$x$</a>", false, "ignored", ""},
  };
  for (const Case& c : cases) {
    MessageRecord r;
    r.local_type = c.local_type;
    r.display_text = c.display_text;
    r.recalled = c.recalled;
    EXPECT_EQ(message_text(r, c.transcript), c.expected) << c.display_text;
  }
}

TEST(PreviewText, ByKind) {
  // Ordinary text has each run of white space, the ideographic space included, made into one
  // space, and is cut after 20 characters with "…". Notices and other kinds are cut at 100 with no
  // mark, and " x " of kind 37 even keeps its spaces. Here whatever precedes ":" and a line break
  // is dropped, even "two words <x>", unlike in a quote. The title of a shared item is not cut.
  struct Case {
    const char* name;
    std::string content;
    std::int64_t local_type;
    std::string expected;
  } cases[] = {
      {"white space runs", "a\n\nb   c", 1, "a b c"},
      {"trimmed", " \xE3\x80\x80hi\xE3\x80\x80x\n", 1, "hi x"},
      {"prefix dropped", "wxid_a:\nhello", 1, "hello"},
      {"prefix dropped without check", "two words <x>:\nhello", 1, "hello"},
      {"capped at 20", chars(21), 1, chars(20) + "…"},
      {"20 kept", chars(20), 1, chars(20)},
      {"image", "x", 3, "[图片]"},
      {"voice", "x", 34, "[语音]"},
      {"video", "x", 43, "[视频]"},
      {"sticker", "x", 47, "[表情]"},
      {"location", "x", 48, "[位置]"},
      {"shared without appmsg", "<title>t</title>", 49, "[链接/文件]"},
      {"shared title", "<appmsg><title>t</title><des>d</des></appmsg>", 49 + 57 * kSub, "t"},
      {"shared des", "<appmsg><des>d</des></appmsg>", 49, "d"},
      {"shared title uncut", "<appmsg><title>" + chars(50) + "</title></appmsg>", 49, chars(50)},
      {"shared bare", "<appmsg/>", 49, "[链接/文件]"},
      {"call message", "<voipmsg><msg>通话时长 00:12</msg></voipmsg>", 50, "通话时长 00:12"},
      {"call blank", "<voipmsg><msg> </msg></voipmsg>", 50, "[通话]"},
      {"system content", "<sysmsg><content>c</content></sysmsg>", 10000, "c"},
      {"system plain cut", chars(101), 10000, chars(100)},
      {"other cut", chars(101), 10002, chars(100)},
      {"other short", " x ", 37, " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.content, c.local_type), c.expected) << c.name;
}

// Bodies are outside data: huge, malformed notices must end quickly and stay bounded.
TEST(RenderHostileInput, LargeBodies) {
  // Ten mebibytes.
  const std::size_t size = 10u << 20;

  // About 1.7 million placeholders for one link, whose nicknames fill the other half of the body.
  // Putting the full list in at each place would multiply the two halves.
  std::string dollars;
  while (dollars.size() < size / 2) dollars += "$u$";
  std::string names;
  for (int i = 0; names.size() < size / 2; ++i) names += "<nickname>n" + std::to_string(i) + "</nickname>";
  const std::string blowup = notice(dollars, "<link name=\"u\">" + names + "</link>");
  const std::string filled = system_message_text(blowup);
  // The result may be at most four times the body plus one mebibyte. Its exact text is left open.
  EXPECT_LE(filled.size(), 4 * blowup.size() + (1u << 20));

  // Only n0 is asked for among a great number of links. No link is called u, so all the $u$
  // placeholders disappear and "x" remains.
  std::string many_links;
  for (int i = 0; many_links.size() < size; ++i) many_links += link("n" + std::to_string(i), {"x"});
  EXPECT_EQ(system_message_text(notice("$n0$ " + dollars, many_links)), "x");

  // None of these nicknames is closed, so the link supplies no name and its placeholder is
  // dropped. A search to the end of the body for each opening tag would take quadratic time.
  std::string empty_nicknames = "<link name=\"u\">";
  while (empty_nicknames.size() < size) empty_nicknames += "<nickname>";
  EXPECT_EQ(system_message_text(notice("$u$ x", empty_nicknames + "</link>")), "x");

  // The number of dollar signs is even, so each has a partner; the pairs are removed as
  // placeholders and only "x" is left.
  std::string stray(size, '$');
  stray += "x";
  EXPECT_EQ(system_message_text(notice(stray, "")), "x");

  // Links that are opened and never closed. The template has no placeholder, so its text must come
  // through unchanged.
  std::string cut_links;
  while (cut_links.size() < size) cut_links += "<link name=\"a\">";
  EXPECT_EQ(system_message_text(notice("t", cut_links)), "t");

  // No title and no des, so the result is the reference alone, with 80 characters kept out of ten
  // mebibytes.
  const std::string quote = "<displayname>A</displayname><content>" + std::string(size, 'q') + "</content>";
  EXPECT_EQ(render_content(49, 57, quote), "[回复 A：" + std::string(80, 'q') + "…]");
  EXPECT_EQ(preview_text(std::string(size, ' ') + "x", 1), "x");
}

}  // namespace
}  // namespace morvane
