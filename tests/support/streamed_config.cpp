#include "support/streamed_config.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>

#include "storage/config_file.hpp"
#include "storage/crypto.hpp"

namespace pelorn::test {

Result<void> write_streamed_config(const std::filesystem::path& file, std::string_view password,
                                   const std::function<void(const PayloadWriter&)>& write) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail(std::string("deflateInit2"));
  storage::Bytes member;
  std::array<std::uint8_t, 1 << 16> buffer;
  auto deflate_piece = [&](std::string_view piece, int flush) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    s.avail_in = static_cast<uInt>(piece.size());
    int rc = Z_OK;
    do {
      s.next_out = buffer.data();
      s.avail_out = buffer.size();
      rc = deflate(&s, flush);
      member.insert(member.end(), buffer.data(), buffer.data() + (buffer.size() - s.avail_out));
    } while (s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  write([&](std::string_view piece) { deflate_piece(piece, Z_NO_FLUSH); });
  deflate_piece({}, Z_FINISH);
  deflateEnd(&s);

  auto salted = storage::new_salted_key(password);
  if (!salted) return fail(salted.error().text());
  auto sealed = storage::seal_config_member(member, *salted);
  if (!sealed) return fail(sealed.error().text());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  out.close();
  if (!out) return fail("cannot write " + file.string());
  return {};
}

}  // namespace pelorn::test
