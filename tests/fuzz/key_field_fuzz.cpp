// Arbitrary text as a key field or a key file's content: telling key text from a path, where the
// key starts, the options of an authorized_keys line and the check of the texts a connection takes.
// None may crash, and what they answer must hold of the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/connect_texts.hpp"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelorn::storage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view start = key_text_start(text);
  check(text.ends_with(start));
  if (const auto key = key_after_options(start)) {
    check(*key > 0 && *key < start.size());
    check(is_public_key_text(start) && is_private_key_text(start));
  }
  if (!is_private_key_text(text)) check(key_field_path(text).size() <= text.size());
  const std::string field(text);
  if (auto why = connect_text_refusal("the", text, "", field)) check(text.find('\0') != std::string_view::npos);
  return 0;
}
