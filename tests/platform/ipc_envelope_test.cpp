#include "platform/linux/ipc_envelope.hpp"

#include <gtest/gtest.h>

namespace pelorn::platform::linux_shell {
namespace {

struct EnvelopeCase {
  const char* label;
  const char* text;
  const char* cmd;   // nullptr: refused as malformed
  const char* args;
};

const EnvelopeCase kEnvelopeCases[] = {
    {"plain", R"({"cmd":"server_list","args":{}})", "server_list", "{}"},
    {"args kept verbatim, order and repeats included", R"({"cmd":"a","args":{"b":1, "a":[1,{"x":"}"}],"b":2}})", "a",
     R"({"b":1, "a":[1,{"x":"}"}],"b":2})"},
    {"args before cmd, spaces around", " {\n \"args\" : [\"]\\\"\"] ,\"cmd\" : \"x\" } ", "x", R"(["]\""])"},
    {"scalar args", R"({"cmd":"x","args":-12.5e3})", "x", "-12.5e3"},
    {"string args with escapes", R"({"cmd":"x","args":"a\\\"b"})", "x", R"("a\\\"b")"},
    {"no args gives an empty object", R"({"cmd":"x"})", "x", "{}"},
    {"escaped key and name", R"({"\u0063md":"plugin:event|listen","args":null})", "plugin:event|listen", "null"},
    {"unknown members ignored", R"({"id":{"cmd":"no"},"cmd":"x","args":true})", "x", "true"},
    {"not JSON", R"({"cmd":"x",)", nullptr, nullptr},
    {"trailing text", R"({"cmd":"x"} {})", nullptr, nullptr},
    {"not an object", R"(["cmd","x"])", nullptr, nullptr},
    {"no cmd", R"({"args":{}})", nullptr, nullptr},
    {"cmd not a string", R"({"cmd":5,"args":{}})", nullptr, nullptr},
    {"cmd twice", R"({"cmd":"a","cmd":"b"})", nullptr, nullptr},
    {"args twice", R"({"cmd":"a","args":1,"args":2})", nullptr, nullptr},
    {"empty", "", nullptr, nullptr},
};

TEST(IpcEnvelope, ParsesCallsAndRefusesMalformedOnes) {
  for (const auto& c : kEnvelopeCases) {
    SCOPED_TRACE(c.label);
    auto message = parse_ipc_message(c.text);
    if (!c.cmd) {
      EXPECT_FALSE(message.has_value());
      continue;
    }
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->cmd, c.cmd);
    EXPECT_EQ(message->args_json, c.args);
  }
}

TEST(IpcEnvelope, PackedByteArraysFollowTheText) {
  auto message = parse_ipc_message("{\"cmd\":\"x\",\"args\":{\"a\":{\"$bytes\":1},\"b\":{\"$bytes\":0}}}"
                                   "\x1e" "AAH/" "\x1e" "");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->args_json, R"({"a":{"$bytes":1},"b":{"$bytes":0}})");
  EXPECT_EQ(message->packed, (bridge::PackedBytes{{0, 1, 255}, {}}));
  EXPECT_FALSE(parse_ipc_message("{\"cmd\":\"x\"}\x1e" "AA=").has_value()) << "not base64";
  EXPECT_FALSE(parse_ipc_message("{\"cmd\":\"x\"}\x1e" "AAH/\x1e" "A").has_value()) << "second part not base64";
  EXPECT_FALSE(parse_ipc_message("{\"cmd\":\"x\",\x1e" "AAH/").has_value()) << "text cut at the separator";
}

TEST(IpcEnvelope, AnswersCarryTheirOutcomeInTheFirstCharacter) {
  EXPECT_EQ(encode_ipc_answer(bridge::Answer::success(R"({"os":"linux"})")), R"(1{"os":"linux"})");
  EXPECT_EQ(encode_ipc_answer(bridge::Answer::success("null")), "1null");
  EXPECT_EQ(encode_ipc_answer(bridge::Answer::failure("Command x not found")), "0Command x not found");
  EXPECT_EQ(encode_ipc_answer(bridge::Answer::failure("")), "0");
  EXPECT_EQ(encode_ipc_answer(bridge::Answer::bytes({0, 1, 255})), "2AAH/");
  EXPECT_EQ(encode_ipc_answer(bridge::Answer::bytes({})), "2");
}

}  // namespace
}  // namespace pelorn::platform::linux_shell
