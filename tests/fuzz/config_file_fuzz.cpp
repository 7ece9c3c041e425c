// Arbitrary bytes into the configuration file reader and the layers under it. The first byte
// picks the layer so one corpus reaches all of them:
//   0: the bytes as a whole file (header checks, then a seal that will not open);
//   1: the bytes sealed under the fuzzer's key behind a valid header, so they reach the gzip
//      reader through the file reader as if the password had been right;
//   2: the bytes straight into the gzip reader and into decrypt;
//   3: the bytes as hexadecimal text.
// Argon2id is replaced by a cheap derivation: at 64 MiB per call it would leave the fuzzer at a
// few executions per second.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/config_file.hpp"
#include "storage/crypto.hpp"
#include "util/gzip.hpp"

namespace {

using namespace pelorn;

// Small enough that inflating to the cap stays cheap under the sanitizers.
constexpr std::size_t kFuzzGunzipCap = std::size_t{1} << 20;

storage::CryptoResult<storage::Key> fuzz_key(storage::ByteView salt) {
  std::array<std::uint8_t, storage::kKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size() && !salt.empty(); ++i) bytes[i] = salt[i % salt.size()];
  return storage::Key(bytes);
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const storage::ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = storage::open_config(rest, fuzz_key);
      // Without a forged tag nothing opens, and the failure is one of the file's own texts.
      if (!r) check(!r.error().text().empty());
      break;
    }
    case 1: {
      // The file reader inflates up to the production cap; a member that goes past the fuzzer's
      // small cap is left to case 2 rather than inflated to hundreds of MiB here.
      auto direct = util::gzip_decompress(rest, kFuzzGunzipCap);
      if (!direct && direct.error().starts_with("decompressed data exceeds")) break;
      storage::SaltedKey salted{};
      salted.key = *fuzz_key(salted.salt);
      auto sealed = storage::encrypt(salted.key, rest);
      check(sealed.ok());
      storage::Bytes file = {'P', 'L', 'R', 'N', 0x01, 0x00};
      file.insert(file.end(), salted.salt.begin(), salted.salt.end());
      file.insert(file.end(), sealed->begin(), sealed->end());
      auto r = storage::open_config(file, fuzz_key);
      // Behind a seal that opens, the file reader says exactly what the gzip reader says.
      check(r.ok() == direct.ok());
      if (r) {
        check(std::string_view(reinterpret_cast<const char*>(direct->data()), direct->size()) == *r);
      } else {
        check(r.error().kind == storage::ConfigFileErrorKind::Decompress && r.error().text() == direct.error());
      }
      break;
    }
    case 2: {
      auto r = util::gzip_decompress(rest, kFuzzGunzipCap);
      if (r) {
        check(r->size() <= kFuzzGunzipCap);
        // What we write must read back.
        auto again = util::gzip_decompress(util::gzip_compress(*r), kFuzzGunzipCap);
        check(again.ok() && *again == *r);
      }
      auto opened = storage::decrypt(*fuzz_key(rest), rest);
      check(!opened || opened->size() + storage::kSealOverhead == rest.size());
      break;
    }
    case 3: {
      const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      const storage::Bytes bytes = storage::hex_decode(text);
      check(bytes.size() <= text.size() / 2);
      check(storage::hex_decode(storage::hex_encode(bytes)) == bytes);
      break;
    }
  }
  return 0;
}
