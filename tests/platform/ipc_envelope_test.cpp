#include "platform/linux/ipc_envelope.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

TEST(IpcEnvelope, StagedByteArraysAreTakenByTheirToken) {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> staged;
  const TakeStaged take = [&](std::string_view token) -> std::optional<std::vector<std::uint8_t>> {
    auto it = staged.find(token);
    if (it == staged.end()) return std::nullopt;
    auto bytes = std::move(it->second);
    staged.erase(it);
    return bytes;
  };
  staged = {{"t1", {9, 8, 7}}, {"t2", {}}};
  auto message = parse_ipc_message("{\"cmd\":\"x\",\"args\":[{\"$bytes\":0},{\"$bytes\":1},{\"$bytes\":2}]}"
                                   "\x1e" "@t1" "\x1e" "AAH/" "\x1e" "@t2",
                                   take);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->packed, (bridge::PackedBytes{{9, 8, 7}, {0, 1, 255}, {}}));
  EXPECT_TRUE(staged.empty()) << "each token is used up";

  struct Refused {
    const char* label;
    const char* text;
  };
  const Refused refused[] = {
      {"unknown token", "{\"cmd\":\"x\"}\x1e" "@nope"},
      {"token used twice", "{\"cmd\":\"x\"}\x1e" "@t3" "\x1e" "@t3"},
      {"empty token", "{\"cmd\":\"x\"}\x1e" "@"},
      {"mark inside base64", "{\"cmd\":\"x\"}\x1e" "AA@t4"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    staged = {{"t3", {1}}, {"t4", {2}}};
    EXPECT_FALSE(parse_ipc_message(c.text, take).has_value());
  }
  staged = {{"t1", {1}}};
  EXPECT_FALSE(parse_ipc_message("{\"cmd\":\"x\"}\x1e" "@t1").has_value()) << "no stage to take from";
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
