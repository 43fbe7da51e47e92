/*
 * Pins down how the small XML helpers pick a tag's text, pick an attribute's value and undo
 * entities. The first three tests run tables of tiny inputs through one function each, with a name
 * or the text itself printed on failure. The last test builds inputs of about 10 MiB that keep a
 * search from succeeding early, so a rule that rescans the rest of the text at each candidate
 * would show up as a very slow run.
 */
#include "core/xmlutil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvane {
namespace {

using Opt = std::optional<std::string>;

// The open tag must match exactly, and a blank result moves the search on to the next element. A
// CDATA section directly after the tag is read up to its own "]]>", even past a "</title>";
// without that end, its opening counts as ordinary text.
TEST(XmlTagText, FirstNonEmptyElement) {
  struct Case {
    const char* name;
    std::string text;
    Opt expected;
  } cases[] = {
      {"plain", "<a><title> Hi there </title></a>", "Hi there"},
      {"cdata trimmed", "<title><![CDATA[ Hello ]]></title>", "Hello"},
      {"white space before cdata", "<title>\n  <![CDATA[x]]></title>", "x"},
      {"blank then next", "<title>  </title><title>B</title>", "B"},
      {"empty cdata then next", "<title><![CDATA[]]></title><title>B</title>", "B"},
      {"blank cdata skips its close tag", "<title><![CDATA[ ]]>A</title><title>B</title>", "B"},
      {"unclosed cdata taken literally", "<title> <![CDATA[abc </title>", "<![CDATA[abc"},
      {"cdata end beyond close tag", "<title><![CDATA[a</title>b]]>", "a</title>b"},
      {"inner markup kept", "<title><b>x</b></title>", "<b>x</b>"},
      {"entities kept", "<title>a &amp; b</title>", "a &amp; b"},
      {"open tag with attribute", "<title lang=\"en\">A</title>", std::nullopt},
      {"open tag with space", "<title >A</title>", std::nullopt},
      {"no close tag", "<title>A", std::nullopt},
      {"close tag before open", "</title><title>", std::nullopt},
      {"only blank elements", "<title> </title><title>\t</title>", std::nullopt},
      {"unclosed then closed", "<title>A<title>B</title>", "A<title>B"},
      {"case sensitive", "<Title>A</Title>", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_tag_text(c.text, "title"), c.expected) << c.name;
}

// A start tag ends at the first ">", even one inside quotes, so poiname="A> finds no closing quote
// and yields nothing. A vertical tab does not count as the white space needed before the attribute
// name.
TEST(XmlAttrValue, StartTagRules) {
  struct Case {
    const char* name;
    std::string text;
    Opt expected;
  } cases[] = {
      {"plain", "<location x=\"1\" poiname=\" Cafe \" />", "Cafe"},
      {"tab before attribute", "<location\tpoiname=\"Cafe\">", "Cafe"},
      {"line feed after element", "<location\npoiname=\"Cafe\">", "Cafe"},
      {"ideographic space after element", "<location\xE3\x80\x80 poiname=\"Cafe\">", "Cafe"},
      {"glued to a letter", "<location xpoiname=\"Cafe\">", std::nullopt},
      {"vertical tab before", "<location\v poiname=\"A\" a\vpoiname=\"B\">", "A"},
      {"vertical tab only", "<location a\vpoiname=\"B\">", std::nullopt},
      {"empty then next occurrence", "<location poiname=\"\" poiname=\"B\">", "B"},
      {"blank value then next element", "<location poiname=\" \"/><location poiname=\"C\"/>", "C"},
      {"element name longer", "<locationx poiname=\"A\"><location poiname=\"B\">", "B"},
      {"slash after element", "<location/ poiname=\"A\">", "A"},
      {"no closing quote in tag", "<location poiname=\"A>\"", std::nullopt},
      {"single quotes", "<location poiname='A'>", std::nullopt},
      {"attribute after the start tag", "<location> poiname=\"A\"", std::nullopt},
      {"no > stops the search", "<location poiname=\"\" <location poiname=\"B\"", std::nullopt},
      {"pattern ends the text", "<location", std::nullopt},
      {"entities kept", "<location poiname=\"a&amp;b\">", "a&amp;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_attr_value(c.text, "location", "poiname"), c.expected) << c.name;
}

// "&amp;" has to be replaced before "&lt;": "&amp;lt;" first becomes "&lt;" and then "<". One pass
// does not look at its own output again, so "&amp;amp;" stops at "&amp;".
TEST(XmlUnescape, FiveEntitiesInSequence) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"&lt;a href=&quot;x&quot;&gt; &#39;q&#39;", "<a href=\"x\"> 'q'"},
      {"&amp;lt;", "<"},
      {"&amp;amp;", "&amp;"},
      {"&nbsp;&#40;&apos;", "&nbsp;&#40;&apos;"},
      {"&&amp", "&&amp"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.text), c.expected) << c.text;
}

// Outside bodies can be huge and malformed; every rule stays one pass over them.
TEST(XmlHostileInput, LargeMalformedBodies) {
  const std::size_t size = 10u << 20;
  std::string opens;
  while (opens.size() < size) opens += "<title>";
  EXPECT_EQ(xml_tag_text(opens, "title"), std::nullopt);

  // Neither "]]>" nor "</title>" occurs here, so both searches come up empty at each of the many
  // openings.
  std::string cdata;
  while (cdata.size() < size) cdata += "<title><![CDATA[ ";
  EXPECT_EQ(xml_tag_text(cdata, "title"), std::nullopt);

  std::string blanks;
  while (blanks.size() < size) blanks += "<title> </title>";
  // The one element with text comes last, so finding "end" means the blank ones before it were
  // stepped over.
  blanks += "<title>end</title>";
  EXPECT_EQ(xml_tag_text(blanks, "title"), "end");

  std::string elements;
  while (elements.size() < size) elements += "<location poiname=\"\" ";
  // The single ">" closes one start tag spanning the whole text, and the attribute values in it
  // are empty.
  elements += ">";
  EXPECT_EQ(xml_attr_value(elements, "location", "poiname"), std::nullopt);

  std::string glued = "<location ";
  while (glued.size() < size) glued += "xpoiname=\"";
  glued += ">";
  EXPECT_EQ(xml_attr_value(glued, "location", "poiname"), std::nullopt);

  std::string entities;
  while (entities.size() < size) entities += "&amp;lt;";
  // The repeated piece is 8 bytes and 10 MiB divides evenly by 8, so the loop stops exactly at the
  // size and 1310720 "<" remain.
  EXPECT_EQ(xml_unescape(entities), std::string(size / 8, '<'));
}

}  // namespace
}  // namespace morvane
