// Reading plugin.json: the decoder's rules for keys and types, then the required texts.
#include "plugin/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelorn::plugin {
namespace {

std::string parsed(const std::string& text) {
  auto m = parse_manifest(text);
  return m ? bridge::to_json_text(*m) : m.error().text();
}

TEST(PluginManifest, ReadsTheNineKeysAndWritesThemBackInOrder) {
  struct Case {
    const char* label;
    std::string text;
    std::string expect;  // the manifest's JSON, or the error text
  } cases[] = {
      {"every key",
       R"({"minPelornVersion":"0.4","entry":"main.js","permissions":["network","clipboard","network"],"homepage":"https://h",
           "author":"Ann","description":"d","version":"1.0","name":"Demo","id":"demo"})",
       R"({"id":"demo","name":"Demo","version":"1.0","description":"d","author":"Ann","homepage":"https://h",)"
       R"("permissions":["network","clipboard","network"],"entry":"main.js","minPelornVersion":"0.4"})"},
      {"optional keys absent",
       R"({"id":"a","name":"A","version":"","description":"","entry":"e"})",
       R"({"id":"a","name":"A","version":"","description":"","author":null,"homepage":null,"permissions":[],"entry":"e","minPelornVersion":null})"},
      {"null optionals and unknown keys skipped",
       R"({"id":"a","name":"A","version":"1","description":"","entry":"e","author":null,"extra":{"deep":[1,2]},"extra":3})",
       R"({"id":"a","name":"A","version":"1","description":"","author":null,"homepage":null,"permissions":[],"entry":"e","minPelornVersion":null})"},
      {"every permission",
       R"({"id":"a","name":"A","version":"1","description":"","entry":"e","permissions":["terminal_read","terminal_write",)"
       R"("server_info","network","storage","clipboard","notification"]})",
       R"({"id":"a","name":"A","version":"1","description":"","author":null,"homepage":null,"permissions":["terminal_read",)"
       R"("terminal_write","server_info","network","storage","clipboard","notification"],"entry":"e","minPelornVersion":null})"},
      {"blank texts count as content", R"({"id":" ","name":" ","version":"1","description":"","entry":" "})",
       R"({"id":" ","name":" ","version":"1","description":"","author":null,"homepage":null,"permissions":[],"entry":" ","minPelornVersion":null})"},
      {"missing version", R"({"id":"a","name":"A","description":"","entry":"e"})", "JSON error: missing field `version`"},
      {"missing description", R"({"id":"a","name":"A","version":"1","entry":"e"})",
       "JSON error: missing field `description`"},
      {"missing entry", R"({"id":"a","name":"A","version":"1","description":""})", "JSON error: missing field `entry`"},
      {"unknown permission", R"({"id":"a","name":"A","version":"1","description":"","entry":"e","permissions":["camera"]})",
       "JSON error: unknown variant `camera`, expected one of `terminal_read`, `terminal_write`, `server_info`, "
       "`network`, `storage`, `clipboard`, `notification`"},
      {"repeated key", R"({"id":"a","id":"b","name":"A","version":"1","description":"","entry":"e"})",
       "JSON error: duplicate field `id`"},
      {"wrong type", R"({"id":"a","name":5,"version":"1","description":"","entry":"e"})",
       "JSON error: invalid type: integer `5`, expected a string"},
      {"not an object", R"("demo")", "JSON error: invalid type: string \"demo\", expected struct PluginManifest"},
      {"empty id before empty name and entry", R"({"id":"","name":"","version":"1","description":"","entry":""})",
       "invalid manifest: id is required"},
      {"empty name", R"({"id":"a","name":"","version":"1","description":"","entry":""})",
       "invalid manifest: name is required"},
      {"empty entry", R"({"id":"a","name":"A","version":"1","description":"","entry":""})",
       "invalid manifest: entry is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parsed(c.text), c.expect);
  }
}

TEST(PluginManifest, SyntaxErrorsAndTrailingTextAreTheParsersMessage) {
  for (const char* text : {R"({"id":"a")", R"({"id":"a","name":"A","version":"1","description":"","entry":"e"} x)", ""}) {
    SCOPED_TRACE(text);
    const std::string error = parsed(text);
    EXPECT_EQ(error.rfind("JSON error: [json.exception.parse_error.101] parse error at line 1, column ", 0), 0u) << error;
  }
}

}  // namespace
}  // namespace pelorn::plugin
