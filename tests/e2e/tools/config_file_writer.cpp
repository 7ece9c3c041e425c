// Writes a configuration file whose payload is the JSON text on standard input, deflated as it
// comes: the end-to-end tests hand the window files far larger inflated than they are, without
// holding the text anywhere.
//
// usage: config_file_writer FILE PASSWORD < payload.json
#include <array>
#include <cstdio>
#include <string_view>

#include "support/streamed_config.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE PASSWORD < payload.json\n", argv[0]);
    return 2;
  }
  auto written = pelorn::test::write_streamed_config(argv[1], argv[2], [](const pelorn::test::PayloadWriter& write) {
    std::array<char, 1 << 16> in;
    while (const std::size_t n = std::fread(in.data(), 1, in.size(), stdin)) write(std::string_view(in.data(), n));
  });
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
