// Feeds arbitrary text to the argument decoder the way a call from the page reaches it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/args.hpp"

namespace {
struct Record {
  std::string name;
  uint16_t port = 0;
  std::optional<std::string> group;
  std::vector<uint8_t> data;
};
}  // namespace

namespace pelorn::bridge {
template <>
struct Decode<Record> {
  static Result<Record> from(const JValue& v) {
    return read_record<Record>(v, "Record", required("name", &Record::name), with_default("port", &Record::port, 22),
                               optional_field("group", &Record::group), required("data", &Record::data));
  }
};
}  // namespace pelorn::bridge

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorn::bridge;
  auto args = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args) return 0;
  (void)take_arg<std::string>(*args, "cmd", "a");
  (void)take_arg<std::optional<std::string>>(*args, "cmd", "b");
  (void)take_arg<uint32_t>(*args, "cmd", "c");
  (void)take_arg<double>(*args, "cmd", "d");
  (void)take_arg<std::vector<uint8_t>>(*args, "cmd", "e");
  (void)take_arg<Record>(*args, "cmd", "f");
  (void)take_arg<std::vector<Record>>(*args, "cmd", "g");
  if (args->kind == JValue::Kind::String) (void)decode_variant(*args, {"password", "key"});
  return 0;
}
