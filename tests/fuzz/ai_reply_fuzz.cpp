// Feeds arbitrary bytes to the reader of AI provider replies, as any peer on the network could
// send them, in every request style and with a status taken from the first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pelorn::ai::RequestStyle;
  if (size == 0) return 0;
  const long status = data[0] < 128 ? 200 : 300 + data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  for (auto style : {RequestStyle::ChatCompletions, RequestStyle::Messages, RequestStyle::GenerateContent,
                     RequestStyle::Generate, RequestStyle::LocalEngine})
    (void)pelorn::ai::read_reply(style, status, body, "http://127.0.0.1/");
  return 0;
}
