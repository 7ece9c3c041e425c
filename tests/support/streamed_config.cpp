#include "support/streamed_config.hpp"

#include <fstream>
#include <optional>

#include "storage/config_file.hpp"
#include "storage/crypto.hpp"

namespace pelorn::test {

Result<void> write_streamed_config(const std::filesystem::path& file, std::string_view password,
                                   const std::function<void(const PayloadWriter&)>& write) {
  auto salted = storage::new_salted_key(password);
  if (!salted) return fail(salted.error().text());
  std::ofstream out(file, std::ios::binary);
  auto writer = storage::ConfigFileWriter::start(*salted, [&](storage::ByteView piece) -> Result<void> {
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    if (!out) return fail("cannot write " + file.string());
    return {};
  });
  if (!writer) return fail(writer.error());
  std::optional<std::string> failed;
  write([&](std::string_view piece) {
    if (failed) return;
    if (auto written = writer->write(piece); !written) failed = written.error();
  });
  if (failed) return fail(*failed);
  PELORN_TRY(writer->finish());
  out.close();
  if (!out) return fail("cannot write " + file.string());
  return {};
}

}  // namespace pelorn::test
