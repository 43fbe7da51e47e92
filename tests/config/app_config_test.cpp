#include "config/app_config.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(AppConfig, EmptyObjectGivesDefaults) {
  Result<AppConfig, AppError> r = parse_app_config("{}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const AppConfig& c = *r;
  EXPECT_EQ(c.data_dir, "");
  EXPECT_EQ(c.data_root, "");
  EXPECT_EQ(c.my_wxid, "");
  EXPECT_EQ(c.sns_capture_mode, "");
  EXPECT_TRUE(c.sns_capture_whitelist.empty());
  EXPECT_FALSE(c.onboarding_done);
  EXPECT_EQ(c.config_version, 1u);
  EXPECT_EQ(c.image_v2_key, "");
  EXPECT_TRUE(c.chat_file_auto_download);
  EXPECT_TRUE(c.stt_enabled);
  EXPECT_FALSE(c.sns_hide_shares);
  EXPECT_EQ(c.db_backup, "weekly");
  EXPECT_EQ(c.db_backup_dir2, "");
  EXPECT_FALSE(c.task_log_anonymize);
  EXPECT_FALSE(c.stats_anonymize);
  EXPECT_TRUE(c.sns_thumbnails);
  EXPECT_EQ(c.sns_thumb_scale, 1.0);
  EXPECT_EQ(c.sns_page_size, 20u);
  EXPECT_TRUE(c.auto_update);
  EXPECT_TRUE(c.wal_live_sync);
  EXPECT_EQ(c.wal_live_interval_secs, 2u);
}

TEST(AppConfig, EveryKeyIsRead) {
  Result<AppConfig, AppError> r = parse_app_config(R"({
    "data_dir": "D:\\wx\\wxid_abc_1234", "data_root": " E:\\data ", "my_wxid": "wxid_me",
    "sns_capture_mode": "all", "sns_capture_whitelist": ["a", "b\u00e9"],
    "onboarding_done": true, "config_version": 4294967295, "image_v2_key": "k",
    "chat_file_auto_download": false, "stt_enabled": false, "sns_hide_shares": true,
    "db_backup": "daily", "db_backup_dir2": "F:\\bak", "task_log_anonymize": true,
    "stats_anonymize": true, "sns_thumbnails": false, "sns_thumb_scale": 2,
    "sns_page_size": 0, "auto_update": false, "wal_live_sync": false,
    "wal_live_interval_secs": 30, "mcp_search_index": false, "mcp_search_index_dir": "G:\\cache"
  })");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const AppConfig& c = *r;
  EXPECT_EQ(c.data_dir, "D:\\wx\\wxid_abc_1234");
  EXPECT_EQ(c.data_root, " E:\\data ");
  EXPECT_EQ(c.my_wxid, "wxid_me");
  EXPECT_EQ(c.sns_capture_mode, "all");
  EXPECT_EQ(c.sns_capture_whitelist, (std::vector<std::string>{"a", "b\xC3\xA9"}));
  EXPECT_TRUE(c.onboarding_done);
  EXPECT_EQ(c.config_version, 4294967295u);
  EXPECT_EQ(c.image_v2_key, "k");
  EXPECT_FALSE(c.chat_file_auto_download);
  EXPECT_FALSE(c.stt_enabled);
  EXPECT_TRUE(c.sns_hide_shares);
  EXPECT_EQ(c.db_backup, "daily");
  EXPECT_EQ(c.db_backup_dir2, "F:\\bak");
  EXPECT_TRUE(c.task_log_anonymize);
  EXPECT_TRUE(c.stats_anonymize);
  EXPECT_FALSE(c.sns_thumbnails);
  EXPECT_EQ(c.sns_thumb_scale, 2.0);
  EXPECT_EQ(c.sns_page_size, 0u);
  EXPECT_FALSE(c.auto_update);
  EXPECT_FALSE(c.wal_live_sync);
  EXPECT_EQ(c.wal_live_interval_secs, 30u);
  EXPECT_FALSE(c.mcp_search_index);
  EXPECT_EQ(c.mcp_search_index_dir, "G:\\cache");
}

TEST(AppConfig, SearchIndexKeysAreStrict) {
  Result<AppConfig, AppError> defaults = parse_app_config("{}");
  ASSERT_TRUE(defaults.ok());
  EXPECT_TRUE(defaults->mcp_search_index);
  EXPECT_EQ(defaults->mcp_search_index_dir, "");
  for (const char* text : {R"({"mcp_search_index": "false"})", R"({"mcp_search_index": 0})",
                           R"({"mcp_search_index_dir": null})", R"({"mcp_search_index_dir": 1})"}) {
    EXPECT_FALSE(parse_app_config(text).ok()) << text;
  }
  EXPECT_TRUE(parse_app_config(R"({"MCP_SEARCH_INDEX": "any"})").ok());  // another key, skipped
}

TEST(AppConfig, StringsDecodeEscapes) {
  struct Case {
    std::string json, data_dir;
  } cases[] = {
      {R"({"data_dir":"C:\\\\Users\\x"})", "C:\\\\Users\\x"},
      {R"({"data_dir":"\"q\" \/ \b\f\n\r\t"})", "\"q\" / \b\f\n\r\t"},
      {R"({"data_dir":"\u4e2d\ud83d\ude00"})", "中\xF0\x9F\x98\x80"},
      {R"({"data_dir":"中文"})", "中文"},
      {R"({"data\u005fdir":"escaped key"})", "escaped key"},
  };
  for (const Case& c : cases) {
    Result<AppConfig, AppError> r = parse_app_config(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().text();
    EXPECT_EQ(r->data_dir, c.data_dir) << c.json;
  }
}

TEST(AppConfig, UnknownKeysAreSkippedWhateverTheirValue) {
  const char* inputs[] = {
      R"({"future_key": {"a": [1, 2.5e3, {"b": null}], "c": "\u00e9"}, "my_wxid": "wxid_x"})",
      R"({"future_key": [], "other": {}, "my_wxid": "wxid_x", "more": [[[]]]})",
      R"({"Data_Dir": 5, "MY_WXID": null, "my_wxid": "wxid_x"})",
      R"({"x": true, "x": false, "my_wxid": "wxid_x"})",  // duplicates of unknown keys do not matter
      R"({"my_wxid": "wxid_x", "x": "" , "y": -0.0})",
  };
  for (const char* in : inputs) {
    Result<AppConfig, AppError> r = parse_app_config(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().text();
    EXPECT_EQ(r->my_wxid, "wxid_x") << in;
    EXPECT_EQ(r->data_dir, "") << in;
  }
}

TEST(AppConfig, DeeplyNestedUnknownValueIsSkipped) {
  std::string deep = "{\"nest\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"my_wxid\":\"w\"}";
  Result<AppConfig, AppError> r = parse_app_config(deep);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->my_wxid, "w");

  std::string unclosed = "{\"nest\":" + std::string(200000, '[');
  EXPECT_FALSE(parse_app_config(unclosed).ok());
}

TEST(AppConfig, NumbersFollowTheirTypes) {
  struct Case {
    std::string json;
    bool ok;
    double scale;
  } cases[] = {
      {R"({"sns_thumb_scale": 1})", true, 1.0},
      {R"({"sns_thumb_scale": -0.25})", true, -0.25},
      {R"({"sns_thumb_scale": 1.5e2})", true, 150.0},
      {R"({"sns_thumb_scale": 1e-400})", true, 0.0},
      {R"({"sns_thumb_scale": 1e400})", false, 0},
      {R"({"sns_thumb_scale": "1"})", false, 0},
      {R"({"sns_thumb_scale": 01})", false, 0},
      {R"({"sns_thumb_scale": 1.})", false, 0},
      {R"({"sns_thumb_scale": .5})", false, 0},
      {R"({"sns_thumb_scale": +1})", false, 0},
  };
  for (const Case& c : cases) {
    Result<AppConfig, AppError> r = parse_app_config(c.json);
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(r->sns_thumb_scale, c.scale) << c.json;
    }
  }
}

TEST(AppConfig, ErrorsCarryTheirPlace) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"data_dir":"a","data_dir":"a"})", "duplicate field `data_dir` at line 1 column 26"},
      {"{\n  \"my_wxid\": \"a\",\n  \"my\\u005fwxid\": \"b\"\n}", "duplicate field `my_wxid` at line 3 column 16"},
      {R"({"data_root": null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"my_wxid": 12})", "invalid type: integer `12`, expected a string at line 1 column 13"},
      {R"({"onboarding_done": "true"})", "invalid type: string, expected a boolean at line 1 column 21"},
      {R"({"sns_page_size": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"sns_page_size": 2.5})", "invalid type: floating point `2.5`, expected u32 at line 1 column 19"},
      {R"({"sns_page_size": 1e2})", "invalid type: floating point `1e2`, expected u32 at line 1 column 19"},
      {R"({"config_version": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"sns_capture_whitelist": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 33"},
      {R"({"sns_capture_whitelist": "a"})", "invalid type: string, expected a sequence of strings at line 1 column 27"},
      {"{\n  \"data_dir\": \"a\",\n}", "trailing comma at line 3 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[]", "invalid type: sequence, expected a JSON object at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"data_dir\": \"a\"", "EOF while parsing an object at line 1 column 17"},
      {"{\"data_dir\" \"a\"}", "expected `:` at line 1 column 13"},
      {"{\"中文\": 1, 2}", "key must be a string at line 1 column 11"},
      {"{\"data_dir\": \"\\x\"}", "invalid escape at line 1 column 16"},
      {"{\"data_dir\": \"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"data_dir\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"{\"x\": tru}", "expected ident at line 1 column 10"},
      // A value of the wrong type that is no value at all.
      {R"({"my_wxid": x})", "expected value at line 1 column 13"},
      {R"({"onboarding_done": nul})", "expected ident at line 1 column 24"},
      {R"({"sns_capture_whitelist": ["a", x]})", "expected value at line 1 column 33"},
  };
  for (const Case& c : cases) {
    Result<AppConfig, AppError> r = parse_app_config(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

TEST(AppConfig, DuplicateIsAnErrorEvenWithEqualValues) {
  Result<AppConfig, AppError> r = parse_app_config(R"({"data_dir": "x", "my_wxid": "w", "data_dir": "x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("duplicate field `data_dir`", 0), 0u) << r.error().text();
}

TEST(AppConfig, KeyValueNeverAppearsInErrors) {
  for (const char* in : {R"({"image_v2_key": 918273645})", R"({"image_v2_key": true})"}) {
    Result<AppConfig, AppError> r = parse_app_config(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text().find("918273645"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("true"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace morvane
