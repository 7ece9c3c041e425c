/*
 * Checks how JSON argument text becomes typed C++ values, and pins the exact error text when it
 * does not. The text goes through parse_json into a JValue tree, take_arg picks one key out of it,
 * and records are converted by the Decode specializations below, which describe their fields to
 * read_record. The table tests flatten each outcome to a string with take, and run compares it
 * with the expected text; the other tests look at the tree or the decoded fields directly. The
 * tests share no mutable state, so their order does not matter.
 */
#include "bridge/args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelorn::bridge {
namespace {

struct GroupInput {
  std::string name;
  std::string color;
  std::string icon;
  std::optional<std::string> parent_id;
};
struct ReorderItem {
  std::string id;
  int32_t sort_order = 0;
};
// Puts a field that has a default between two required ones, which lets the array form show where
// a short list is refused.
struct Wide {
  std::string name;
  uint16_t port = 0;
  std::string user;
};

}  // namespace

// The unnamed namespace is closed around these specializations because a specialization has to be
// declared in a namespace that encloses the primary template. They also have to come before the
// first take_arg that uses the type.
template <>
struct Decode<GroupInput> {
  static Result<GroupInput> from(const JValue& v) {
    // The order of the fields is part of the contract: the array form fills them by position, so
    // ["a","#fff","x",null] sets name, color, icon and parent_id. The string given beside the
    // value is what errors show as "struct GroupInput".
    return read_record<GroupInput>(v, "GroupInput", required("name", &GroupInput::name),
                                   with_default("color", &GroupInput::color, "#6366f1"),
                                   with_default("icon", &GroupInput::icon, "folder"),
                                   optional_field("parentId", &GroupInput::parent_id));
  }
};
template <>
struct Decode<ReorderItem> {
  static Result<ReorderItem> from(const JValue& v) {
    // Neither field has a fallback here; the 0 in the struct does not stand in for an absent
    // sortOrder, which is reported as a missing field.
    return read_record<ReorderItem>(v, "ReorderItem", required("id", &ReorderItem::id),
                                    required("sortOrder", &ReorderItem::sort_order));
  }
};
template <>
struct Decode<Wide> {
  static Result<Wide> from(const JValue& v) {
    return read_record<Wide>(v, "Wide", required("name", &Wide::name), with_default("port", &Wide::port, 22),
                             required("user", &Wide::user));
  }
};

namespace {

// Decodes `key` of the arguments text as T and describes the outcome: "ok" or the error text.
template <class T>
std::string take(const char* args_json, const char* key = "v", const char* command = "cmd") {
  // Text that does not parse gets its own prefix, so a typo in a test's JSON shows up as a
  // mismatch and cannot pass for a decoding error.
  auto args = parse_json(args_json);
  if (!args) return "parse error: " + args.error();
  auto r = take_arg<T>(*args, command, key);
  return r ? "ok" : r.error();
}

// The outcome is owned, but expect is only a pointer. A row may point into a temporary string, as
// long as that string lives until run returns.
struct Case {
  const char* label;
  std::string outcome;
  const char* expect;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row's label to a failure, since every row is compared on the same line.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.outcome, c.expect);
  }
}

// Matches the default key and command of take. A test that uses other names has to spell out the
// whole message.
constexpr const char* kPrefix = "invalid args `v` for command `cmd`: ";

std::string err(const std::string& detail) { return kPrefix + detail; }

// Two kinds of refusal are kept apart: a whole number outside the range is an "invalid value"
// (65536 for u16), while the wrong sort of value is an "invalid type" (80.5 or "80" for u32).
// Nothing is coerced from text. Arguments that are not an object give the same message as an
// absent key.
TEST(ArgumentDecoding, ScalarTypesAcceptAndRefuseWithDecoderTexts) {
  // The err(...).c_str() pointers stay valid because their temporaries live until the end of this
  // full expression, which includes the call to run. Building the table in a variable first would
  // leave them dangling.
  run({
      {"text", take<std::string>(R"({"v":"x"})"), "ok"},
      {"text from null", take<std::string>(R"({"v":null})"), err("invalid type: null, expected a string").c_str()},
      {"text from number", take<std::string>(R"({"v":5})"), err("invalid type: integer `5`, expected a string").c_str()},
      {"text missing", take<std::string>(R"({})"), err("command cmd missing required key v").c_str()},
      {"text? null", take<std::optional<std::string>>(R"({"v":null})"), "ok"},
      {"text? absent", take<std::optional<std::string>>(R"({})"), "ok"},
      {"text? number", take<std::optional<std::string>>(R"({"v":5})"),
       err("invalid type: integer `5`, expected a string").c_str()},
      {"u32 max", take<uint32_t>(R"({"v":4294967295})"), "ok"},
      {"u32 too large", take<uint32_t>(R"({"v":4294967296})"),
       err("invalid value: integer `4294967296`, expected u32").c_str()},
      {"u32 negative", take<uint32_t>(R"({"v":-1})"), err("invalid value: integer `-1`, expected u32").c_str()},
      {"u32 fraction", take<uint32_t>(R"({"v":80.5})"),
       err("invalid type: floating point `80.5`, expected u32").c_str()},
      {"u32 text", take<uint32_t>(R"({"v":"80"})"), err("invalid type: string \"80\", expected u32").c_str()},
      {"u16 max", take<uint16_t>(R"({"v":65535})"), "ok"},
      {"u16 too large", take<uint16_t>(R"({"v":65536})"), err("invalid value: integer `65536`, expected u16").c_str()},
      {"f64 integer", take<double>(R"({"v":4})"), "ok"},
      {"f64 text", take<double>(R"({"v":"4"})"), err("invalid type: string \"4\", expected f64").c_str()},
      {"bool", take<bool>(R"({"v":true})"), "ok"},
      {"bool from text", take<bool>(R"({"v":"true"})"),
       err("invalid type: string \"true\", expected a boolean").c_str()},
      {"bytes empty", take<std::vector<uint8_t>>(R"({"v":[]})"), "ok"},
      {"bytes 256", take<std::vector<uint8_t>>(R"({"v":[1,256]})"),
       err("invalid value: integer `256`, expected u8").c_str()},
      {"bytes -1", take<std::vector<uint8_t>>(R"({"v":[-1]})"), err("invalid value: integer `-1`, expected u8").c_str()},
      {"bytes not array", take<std::vector<uint8_t>>(R"({"v":{}})"),
       err("invalid type: map, expected a sequence").c_str()},
      {"arguments are an array", take<std::string>(R"(["v"])"), err("command cmd missing required key v").c_str()},
      {"arguments are a text", take<std::string>(R"("v")"), err("command cmd missing required key v").c_str()},
      {"key is case-sensitive", take<std::string>(R"({"V":"x"})"), err("command cmd missing required key v").c_str()},
  });
}

TEST(ArgumentDecoding, ByteArraysReadTheSameInEveryForm) {
  auto args = parse_json(R"({"bytes":[0,7,255],"wide":[1,2,300],"nested":[[1,2],[3]],"mixed":[1,"a"]})");
  ASSERT_TRUE(args) << args.error();
  // Refers into the tree owned by args, so it must not outlive it.
  const JValue& bytes = *args->find("bytes");
  EXPECT_EQ(*take_arg<std::vector<uint8_t>>(*args, "cmd", "bytes"), (std::vector<uint8_t>{0, 7, 255}));
  EXPECT_EQ(*take_arg<std::vector<uint16_t>>(*args, "cmd", "bytes"), (std::vector<uint16_t>{0, 7, 255}));
  // Walks the elements one at a time as well, so the array has to read as plain numbers and not
  // only through the vector decoders.
  std::vector<uint64_t> read;
  for (const auto& item : bytes.items) read.push_back(item.uint_value);
  EXPECT_EQ(read, (std::vector<uint64_t>{0, 7, 255}));
  EXPECT_EQ(bytes.items[2].kind, JValue::Kind::Uint);

  // 300 does not fit a byte, yet the array itself is valid: its elements keep their values, and
  // only decoding it as uint8_t is refused.
  const JValue& wide = *args->find("wide");
  EXPECT_EQ(wide.items.size(), 3u);
  EXPECT_EQ(wide.items[0].uint_value, 1u);
  EXPECT_EQ(wide.items[2].uint_value, 300u);
  EXPECT_EQ(take_arg<std::vector<uint8_t>>(*args, "cmd", "wide").error(),
            "invalid args `wide` for command `cmd`: invalid value: integer `300`, expected u8");

  const JValue& nested = *args->find("nested");
  ASSERT_EQ(nested.items.size(), 2u);
  EXPECT_EQ(nested.items[1].items[0].uint_value, 3u);
  // The message expects u8 and not a sequence, because the array was accepted and its second
  // element was the one refused.
  EXPECT_EQ(take_arg<std::vector<uint8_t>>(*args, "cmd", "mixed").error(),
            "invalid args `mixed` for command `cmd`: invalid type: string \"a\", expected u8");

  // Packed beside the text: each {"$bytes": i} names one array, once.
  auto packed = parse_json(R"({"data":{"$bytes":1},"again":{"$bytes":1},"beyond":{"$bytes":2},"first":{"$bytes":0}})",
                           PackedBytes{{9}, {0, 7, 255}});
  // The index counts into PackedBytes from zero: "data" takes {0, 7, 255} at 1 and "first" takes
  // {9} at 0, although it comes last in the text. "again" asks for 1 a second time and "beyond"
  // asks for 2, past the end, so both stay ordinary objects.
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(*take_arg<std::vector<uint8_t>>(*packed, "cmd", "data"), (std::vector<uint8_t>{0, 7, 255}));
  EXPECT_EQ(*take_arg<std::vector<uint8_t>>(*packed, "cmd", "first"), (std::vector<uint8_t>{9}));
  EXPECT_EQ(packed->find("again")->kind, JValue::Kind::Object);
  EXPECT_EQ(packed->find("beyond")->kind, JValue::Kind::Object);

  // Large, as a font file arrives: every value in place.
  std::string text = "{\"v\":[";
  std::vector<uint8_t> expect;
  for (size_t i = 0; i < 1'000'000; ++i) {
    // Gives a sequence that does not simply count up, so shifted or swapped elements would show: i
    // = 1 gives 7919 >> 3 = 989, cut to 221, and i = 2 gives 1979, cut to 187.
    expect.push_back(static_cast<uint8_t>((i * 7919) >> 3));
    if (i) text += ',';
    // Reads back the byte just pushed, so text and expectation cannot drift apart. to_string
    // promotes it to int and writes digits, not a character.
    text += std::to_string(expect.back());
  }
  text += "]}";
  auto big = parse_json(text);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(*take_arg<std::vector<uint8_t>>(*big, "cmd", "v"), expect);
}

// A number written with a fraction stays floating point even when it is whole, so 4.0 is refused
// as u32. The message keeps the ".0" and the exponent form.
TEST(ArgumentDecoding, FloatAndFractionFormsInMessages) {
  EXPECT_EQ(take<uint32_t>(R"({"v":4.0})"), err("invalid type: floating point `4.0`, expected u32"));
  EXPECT_EQ(take<bool>(R"({"v":1e300})"), err("invalid type: floating point `1e300`, expected a boolean"));
}

// Objects match fields by key, arrays by position, and the two differ on absent fields. An object
// may leave out parentId, but an array of three is refused for GroupInput. For Wide, ["a"] lets
// port fall back and then fails at user, so the length reported is that field's index, 2, and not
// the 1 element given. A default covers an absent key only, never an explicit null.
TEST(RecordDecoding, ObjectAndArrayForms) {
  run({
      {"defaults", take<GroupInput>(R"({"v":{"name":"a"}})"), "ok"},
      {"unknown key ignored", take<GroupInput>(R"({"v":{"name":"a","extra":[1,2]}})"), "ok"},
      {"missing required", take<GroupInput>(R"({"v":{"color":"#fff"}})"), err("missing field `name`").c_str()},
      {"duplicate", take<GroupInput>(R"({"v":{"name":"a","name":"b"}})"), err("duplicate field `name`").c_str()},
      {"null for defaulted field", take<GroupInput>(R"({"v":{"name":"a","color":null}})"),
       err("invalid type: null, expected a string").c_str()},
      {"null for optional field", take<GroupInput>(R"({"v":{"name":"a","parentId":null}})"), "ok"},
      {"text instead of record", take<GroupInput>(R"({"v":"a"})"),
       err("invalid type: string \"a\", expected struct GroupInput").c_str()},
      {"null instead of record", take<GroupInput>(R"({"v":null})"),
       err("invalid type: null, expected struct GroupInput").c_str()},
      {"array form full", take<GroupInput>(R"({"v":["a","#fff","x",null]})"), "ok"},
      {"array form short, rest defaulted", take<Wide>(R"({"v":["a"]})"),
       err("invalid length 2, expected struct Wide with 3 elements").c_str()},
      {"array form too long", take<GroupInput>(R"({"v":["a","#fff","x",null,5]})"),
       err("invalid length 5, expected fewer elements in array").c_str()},
      {"array form short optional", take<GroupInput>(R"({"v":["a","#fff","x"]})"),
       err("invalid length 3, expected struct GroupInput with 4 elements").c_str()},
      {"list of records", take<std::vector<ReorderItem>>(R"({"v":[{"id":"a","sortOrder":1}]})"), "ok"},
      {"list element without field", take<std::vector<ReorderItem>>(R"({"v":[{"id":"a"}]})"),
       err("missing field `sortOrder`").c_str()},
      {"list from map", take<std::vector<ReorderItem>>(R"({"v":{}})"),
       err("invalid type: map, expected a sequence").c_str()},
  });
}

TEST(RecordDecoding, DefaultsAndValuesLandInTheirFields) {
  auto args = parse_json(R"({"v":{"name":"web","parentId":"g1"}})");
  ASSERT_TRUE(args);
  auto g = take_arg<GroupInput>(*args, "cmd", "v");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "web");
  EXPECT_EQ(g->color, "#6366f1");
  EXPECT_EQ(g->icon, "folder");
  // Compares an optional with a text, which is false when the optional is empty, so this also
  // proves that parentId was read.
  EXPECT_EQ(g->parent_id, "g1");
}

TEST(VariantDecoding, NamesTheAllowedTexts) {
  auto two = parse_json(R"("ssh")");
  ASSERT_TRUE(two);
  // Two choices are joined with "or"; three or more become a "one of" list. The value is decoded
  // directly, so the message has no argument or command prefix.
  EXPECT_EQ(decode_variant(*two, {"password", "key"}).error(), "unknown variant `ssh`, expected `password` or `key`");
  EXPECT_EQ(decode_variant(*two, {"local", "remote", "dynamic"}).error(),
            "unknown variant `ssh`, expected one of `local`, `remote`, `dynamic`");
  auto key = parse_json(R"("key")");
  // Success yields the position in the list passed in, here 1 for the second entry, so callers
  // depend on the order of that list.
  EXPECT_EQ(decode_variant(*key, {"password", "key"}).value(), 1u);
}

TEST(JsonParsing, RefusesHostileNestingAndBadText) {
  // The brackets balance, which leaves depth as the only reason to refuse. The limit is inclusive:
  // kMaxJsonDepth levels parse and one more does not.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_json(deep));
  std::string fine(kMaxJsonDepth, '[');
  fine += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(fine));
  EXPECT_FALSE(parse_json("{\"a\":"));
  EXPECT_FALSE(parse_json(""));
}

}  // namespace
}  // namespace pelorn::bridge
