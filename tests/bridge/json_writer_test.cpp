/*
 * Pins the exact text to_json_text gives for a struct, strings, numbers, a vector and an empty
 * optional. The struct goes through its own write_json, which drives the writer field by field.
 * Whole strings are compared, so a change in spacing, member order or number form fails.
 */
#include "bridge/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelorn::bridge {
namespace {

struct Server {
  std::string name;
  int32_t port;
  std::optional<std::string> group_id;
  std::vector<std::string> tags;
  double temperature;
};
// Keys come out in the order of these calls, and the JSON name is chosen here: group_id is written
// as groupId.
void write_json(JsonWriter& w, const Server& s) {
  w.begin_object()
      .field("name", s.name)
      .field("port", s.port)
      .field("groupId", s.group_id)
      .field("tags", s.tags)
      .field("temperature", s.temperature)
      .end_object();
}

TEST(JsonWriter, RecordsAreCompactInDeclarationOrderWithNulls) {
  Server s{"web", 22, std::nullopt, {}, 0.7};
  EXPECT_EQ(to_json_text(s), R"({"name":"web","port":22,"groupId":null,"tags":[],"temperature":0.7})");
  // JSON has no NaN, so the writer is expected to put null in its place.
  s.temperature = std::numeric_limits<double>::quiet_NaN();
  s.tags = {"a", "b"};
  s.group_id = "g";
  EXPECT_EQ(to_json_text(std::vector<Server>{s}),
            R"([{"name":"web","port":22,"groupId":"g","tags":["a","b"],"temperature":null}])");
}

TEST(JsonWriter, TextEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain/slash é", "\"plain/slash é\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xff", "\"\xEF\xBF\xBD\""},          // not UTF-8
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.in), c.out) << c.in;
}

TEST(JsonWriter, NumbersInShortestForm) {
  EXPECT_EQ(to_json_text(0.7), "0.7");
  // A whole double keeps its ".0", which tells it from an integer such as -3 below.
  EXPECT_EQ(to_json_text(4.0), "4.0");
  EXPECT_EQ(to_json_text(1e21), "1e21");
  EXPECT_EQ(to_json_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(to_json_text(-3), "-3");
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly.
  EXPECT_EQ(to_json_text(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(to_json_text(std::vector<uint8_t>{0, 255}), "[0,255]");
  EXPECT_EQ(to_json_text(std::optional<int>{}), "null");
}

}  // namespace
}  // namespace pelorn::bridge
