// Writes a configuration file whose payload is the JSON text on standard input, deflated as it
// comes: the end-to-end tests hand the window files far larger inflated than they are, without
// holding the text anywhere.
//
// usage: config_file_writer FILE PASSWORD < payload.json
#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "storage/config_file.hpp"
#include "storage/crypto.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE PASSWORD < payload.json\n", argv[0]);
    return 2;
  }
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  pelorn::storage::Bytes member;
  std::array<unsigned char, 1 << 16> in;
  std::array<unsigned char, 1 << 16> out;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const std::size_t n = std::fread(in.data(), 1, in.size(), stdin);
    flush = n < in.size() ? Z_FINISH : Z_NO_FLUSH;
    s.next_in = in.data();
    s.avail_in = static_cast<uInt>(n);
    do {
      s.next_out = out.data();
      s.avail_out = out.size();
      deflate(&s, flush);
      member.insert(member.end(), out.data(), out.data() + (out.size() - s.avail_out));
    } while (s.avail_out == 0);
  }
  deflateEnd(&s);

  auto salted = pelorn::storage::new_salted_key(argv[2]);
  if (!salted) return 1;
  auto sealed = pelorn::storage::encrypt(salted->key, member);
  if (!sealed) return 1;
  std::ofstream file(argv[1], std::ios::binary);
  file.write(reinterpret_cast<const char*>(pelorn::storage::kConfigMagic.data()), pelorn::storage::kConfigMagic.size());
  file.write("\x01\x00", 2);
  file.write(reinterpret_cast<const char*>(salted->salt.data()), static_cast<std::streamsize>(salted->salt.size()));
  file.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  return file.good() ? 0 : 1;
}
