/*
 * Pins the tool list a client is given: which tools there are and in what order, how their schemas
 * are written out, which argument each one requires and what its enums and paging texts say. Most
 * checks reach a tool by its position, 0 for search_group to 4 for get_stats, so they rest on the
 * order that the first test fixes. The last test turns to the table of specs and to the lookup by
 * name.
 */
#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

using nlohmann::json;

TEST(Catalogue, FiveToolsInOrder) {
  json tools = tool_catalogue();
  ASSERT_TRUE(tools.is_array());
  std::vector<std::string> names;
  for (const json& t : tools) names.push_back(t.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"search_group", "get_messages", "search_messages", "export_messages",
                                             "get_stats"}));
}

TEST(Catalogue, SchemasAreSerialisedInNameOrder) {
  json tools = tool_catalogue();
  const json& gm = tools.at(1);
  std::string text = gm.dump();
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(text.rfind("{\"description\":", 0), 0u);
  EXPECT_LT(text.find("\"description\""), text.find("\"inputSchema\""));
  EXPECT_LT(text.find("\"inputSchema\""), text.find("\"name\":\"get_messages\""));
  std::vector<std::string> props;
  for (auto it = gm["inputSchema"]["properties"].begin(); it != gm["inputSchema"]["properties"].end(); ++it) {
    props.push_back(it.key());
  }
  // nlohmann::json keeps an object's members sorted by key, so a new argument belongs at its
  // alphabetical place here, wherever the schema's code adds it.
  EXPECT_EQ(props, (std::vector<std::string>{"after", "around", "before", "end", "kinds", "page", "per_page", "sender",
                                             "start", "talker"}));
}

TEST(Catalogue, RequiredArgumentsAndEnums) {
  json tools = tool_catalogue();
  // A search within a chat, a sender or kinds may leave its keyword out.
  const char* required[] = {"name", "talker", nullptr, "talker", nullptr};
  // `required` is matched to the tools by position, and nullptr means the schema has no "required"
  // member at all. Adding or moving a tool means changing that array as well.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json& schema = tools[i]["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    if (required[i]) {
      EXPECT_EQ(schema["required"], json::array({required[i]})) << tools[i]["name"];
    } else {
      EXPECT_FALSE(schema.contains("required")) << tools[i]["name"];
    }
    for (const auto& [name, prop] : schema["properties"].items()) {
      for (const auto& [member, value] : prop.items()) {
        // Schemas keep to these few members, and "items" may stand only beside type "array". A new
        // schema keyword has to be allowed here first.
        EXPECT_TRUE(member == "type" || member == "description" || member == "enum" ||
                    (member == "items" && prop["type"] == "array"))
            << name << "." << member;
      }
    }
  }
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["kind"]["enum"], json::array({"group", "private", "all"}));
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["format"]["enum"], json::array({"jsonl", "markdown"}));
  // Lists of kinds name the kinds that replies print.
  for (int tool : {1, 2, 3}) {
    const json& kinds = tools[tool]["inputSchema"]["properties"]["kinds"];
    EXPECT_EQ(kinds["type"], "array");
    EXPECT_EQ(kinds["items"]["type"], "string");
    // The count is that of the kinds listed in the unknown-kind error of the dispatch tests, so a
    // new kind changes both places.
    EXPECT_EQ(kinds["items"]["enum"].size(), 13u);
    EXPECT_EQ(kinds["items"]["enum"][0], "text");
  }
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["page"]["type"], "integer");
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["per_page"]["type"], "integer");
}

// The paging texts the client reads name the figures the readers use.
TEST(Catalogue, PagingTextsAndTheTable) {
  json tools = tool_catalogue();
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["per_page"]["description"], "每页条数，默认 200，上限 500");
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["per_page"]["description"], "每页条数，默认 50，上限 200");
  for (const ToolSpec& spec : tool_specs()) {
    // Compares addresses: the lookup must hand back the table's own entry, not a copy.
    EXPECT_EQ(find_tool(spec.name), &spec);
    EXPECT_NE(spec.run, nullptr) << spec.name;
  }
  // Names match by exact case, and an empty name finds nothing.
  EXPECT_EQ(find_tool("Get_Messages"), nullptr);
  EXPECT_EQ(find_tool(""), nullptr);
}

}  // namespace
}  // namespace morvane
