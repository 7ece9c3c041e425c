/*
 * Seals payload text into a configuration file and opens such a file again, in pieces or whole. On
 * the way out the text is gzipped, the deflated bytes are encrypted, and the file receives header,
 * nonce, ciphertext and tag in that order. On the way in, the salt from the header gives the key,
 * the ciphertext is decrypted as it arrives, and the tag is checked at the end; only open_config
 * also inflates. The forms that take a whole file or text wrap the streaming ones. A writer must
 * be started, written to, then finished, since the tag exists only after the last byte.
 */
#include "storage/config_file.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "util/gzip.hpp"

namespace pelorn::storage {

namespace {

// The salt follows the magic and the two version bytes, which ConfigFileWriter::start writes low
// byte first.
constexpr std::size_t kSaltOffset = kConfigMagic.size() + 2;

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A failed tag check looks the same for a wrong password as for damaged bytes, so the two share
// one text. Only the last three kinds carry a detail.
std::string ConfigFileError::text() const {
  switch (kind) {
    case ConfigFileErrorKind::InvalidFormat:
      return "invalid .pelorn file format";
    case ConfigFileErrorKind::WrongPassword:
      return "wrong password or corrupted file";
    case ConfigFileErrorKind::KeyDerivation:
    case ConfigFileErrorKind::Decompress:
    case ConfigFileErrorKind::Io:
      return detail;
  }
  return detail;
}

Result<Bytes> seal_config(std::string_view payload_json, std::string_view password) {
  auto salted = new_salted_key(password);
  if (!salted) return fail(salted.error().text());
  return seal_config(payload_json, *salted);
}

// The file grows in memory through the output callback, and a failure at any step returns the
// error instead of the partial bytes.
Result<Bytes> seal_config(std::string_view payload_json, const SaltedKey& salted) {
  Bytes file;
  PELORN_TRY_ASSIGN(ConfigFileWriter writer, ConfigFileWriter::start(salted, [&file](ByteView piece) -> Result<void> {
                      file.insert(file.end(), piece.begin(), piece.end());
                      return {};
                    }));
  PELORN_TRY(writer.write(payload_json));
  PELORN_TRY(writer.finish());
  return file;
}

// The gzip callback captures this, so a State must stay at one address. ConfigFileWriter therefore
// holds it through a unique_ptr, and moving the writer leaves the State where it is.
struct ConfigFileWriter::State {
  State(SealWriter s, ConfigFileOutput o) : sealer(std::move(s)), out(std::move(o)) {}

  // A deflated piece, sealed on its way out.
  Result<void> seal(ByteView member) {
    // The ciphertext is as long as its input. The buffer is reused for the next piece, so the
    // output must take the bytes during the call.
    cipher.resize(member.size());
    auto sealed = sealer.update(member, cipher);
    if (!sealed) return fail(sealed.error().text());
    return out(cipher);
  }

  SealWriter sealer;
  ConfigFileOutput out;
  Bytes cipher;
  // Declared last so that the members its callback uses are built before it and destroyed after
  // it.
  util::GzipWriter gzip{[this](ByteView member) { return seal(member); }};
};

ConfigFileWriter::ConfigFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConfigFileWriter::ConfigFileWriter(ConfigFileWriter&&) noexcept = default;
ConfigFileWriter& ConfigFileWriter::operator=(ConfigFileWriter&&) noexcept = default;
// Defined here, where State is complete, as unique_ptr needs to delete it. A moved-from writer has
// no State and must not be written to or finished.
ConfigFileWriter::~ConfigFileWriter() = default;

Result<ConfigFileWriter> ConfigFileWriter::start(const SaltedKey& salted, ConfigFileOutput out) {
  auto sealer = SealWriter::start(salted.key);
  if (!sealer) return fail(sealer.error().text());
  std::array<std::uint8_t, kConfigHeaderSize + kNonceSize> head;
  auto at = std::copy(kConfigMagic.begin(), kConfigMagic.end(), head.begin());
  *at++ = static_cast<std::uint8_t>(kConfigVersion & 0xff);
  *at++ = static_cast<std::uint8_t>(kConfigVersion >> 8);
  at = std::copy(salted.salt.begin(), salted.salt.end(), at);
  std::copy(sealer->nonce().begin(), sealer->nonce().end(), at);
  // Salt and nonce go out unencrypted and first, because a reader needs both before it can decrypt
  // anything.
  PELORN_TRY(out(head));
  return ConfigFileWriter(std::make_unique<State>(std::move(sealer).value(), std::move(out)));
}

Result<void> ConfigFileWriter::write(std::string_view json) { return state_->gzip.write(bytes_of(json)); }

Result<void> ConfigFileWriter::finish() {
  // Ending the gzip stream pushes its last bytes through seal(), so it must come before the sealer
  // makes the tag that covers them.
  PELORN_TRY(state_->gzip.finish());
  auto tag = state_->sealer.finish();
  if (!tag) return fail(tag.error().text());
  return state_->out(*tag);
}

Result<std::string, ConfigFileError> open_config(ByteView file, std::string_view password) {
  return open_config(file, [password](ByteView salt) { return derive_key(password, salt); });
}

Result<Bytes, ConfigFileError> unseal_config(ByteView file, const ConfigKeyDerivation& derive) {
  // Hands over the whole file once, then an empty piece, which the streaming form takes as the end
  // of input.
  const ConfigFileInput in = [file, given = false]() mutable -> Result<ByteView> {
    if (std::exchange(given, true)) return ByteView();
    return file;
  };
  Bytes member;
  PELORN_TRY(unseal_config(in, derive, [&member](ByteView piece) -> Result<void> {
    member.insert(member.end(), piece.begin(), piece.end());
    return {};
  }));
  return member;
}

Result<void, ConfigFileError> unseal_config(const ConfigFileInput& in, std::string_view password,
                                            const ConfigMemberOutput& out) {
  return unseal_config(in, [password](ByteView salt) { return derive_key(password, salt); }, out);
}

// Pieces reach `out` before the tag is checked, so what it received counts only once this returns
// success.
Result<void, ConfigFileError> unseal_config(const ConfigFileInput& in, const ConfigKeyDerivation& derive,
                                            const ConfigMemberOutput& out) {
  // The header and the nonce, then the ciphertext, whose end shows only at the file's: the last
  // kTagSize bytes read are held back as the tag until more come.
  std::array<std::uint8_t, kConfigHeaderSize + kNonceSize> head;
  std::size_t head_read = 0;
  std::optional<Key> key;
  std::optional<SealOpener> opener;
  std::array<std::uint8_t, kTagSize> held;
  std::size_t held_size = 0;
  Bytes plain;

  // Asked twice: before the key is derived, so that a file of another kind costs no derivation,
  // and after the input ends, for a file shorter than the header.
  auto header_fault = [&]() -> std::optional<ConfigFileError> {
    if (head_read < kConfigHeaderSize || !std::equal(kConfigMagic.begin(), kConfigMagic.end(), head.begin()))
      return ConfigFileError{ConfigFileErrorKind::InvalidFormat, {}};
    return std::nullopt;
  };
  auto open_piece = [&](ByteView ciphertext) -> Result<void, ConfigFileError> {
    if (ciphertext.empty()) return {};
    plain.resize(ciphertext.size());
    if (!opener->update(ciphertext, plain)) return fail(ConfigFileError{ConfigFileErrorKind::WrongPassword, {}});
    auto kept = out(plain);
    if (!kept) return fail(ConfigFileError{ConfigFileErrorKind::Io, std::move(kept).error()});
    return {};
  };

  for (;;) {
    auto piece = in();
    if (!piece) return fail(ConfigFileError{ConfigFileErrorKind::Io, std::move(piece).error()});
    ByteView rest = *piece;
    if (rest.empty()) break;
    // Pieces may split the header or nonce anywhere. The key is derived once, when the header is
    // complete, even if the nonce arrives later.
    if (head_read < head.size()) {
      const std::size_t take = std::min(rest.size(), head.size() - head_read);
      std::copy_n(rest.begin(), take, head.begin() + head_read);
      head_read += take;
      rest = rest.subspan(take);
      // The version is not looked at: every version so far has had this layout.
      if (!key && head_read >= kConfigHeaderSize) {
        if (auto fault = header_fault()) return fail(*fault);
        auto derived = derive(ByteView(head).subspan(kSaltOffset, kSaltSize));
        if (!derived) return fail(ConfigFileError{ConfigFileErrorKind::KeyDerivation, derived.error().text()});
        key = std::move(derived).value();
      }
      if (head_read < head.size()) continue;
      auto started = SealOpener::start(*key, std::span<const std::uint8_t, kNonceSize>(head.data() + kConfigHeaderSize,
                                                                                         kNonceSize));
      if (!started) return fail(ConfigFileError{ConfigFileErrorKind::WrongPassword, {}});
      opener = std::move(started).value();
    }
    // Up to kTagSize bytes could all be the tag, so none is decrypted yet.
    if (held_size + rest.size() <= kTagSize) {
      std::copy(rest.begin(), rest.end(), held.begin() + held_size);
      held_size += rest.size();
      continue;
    }
    // Everything but the last kTagSize bytes read so far is ciphertext.
    const std::size_t release = held_size + rest.size() - kTagSize;
    // The held bytes are older, so they are released first. With a full `held` and a 1-byte piece,
    // release and from_held are both 1: the oldest held byte is decrypted, the others move down
    // one place and the new byte goes last. A piece of kTagSize bytes or more releases all of
    // `held`, and then its own bytes except the last kTagSize.
    const std::size_t from_held = std::min(release, held_size);
    PELORN_TRY(open_piece(ByteView(held).first(from_held)));
    PELORN_TRY(open_piece(rest.first(release - from_held)));
    std::copy(held.begin() + from_held, held.begin() + held_size, held.begin());
    held_size -= from_held;
    const ByteView kept = rest.subspan(release - from_held);
    std::copy(kept.begin(), kept.end(), held.begin() + held_size);
    // `held` is now exactly full again.
    held_size += kept.size();
  }
  if (auto fault = header_fault()) return fail(*fault);
  // A file that ends inside the nonce has no opener, and one cut within the tag holds too few
  // bytes; both are reported like a tag that does not match.
  if (!opener || held_size < kTagSize ||
      !opener->finish(std::span<const std::uint8_t, kTagSize>(held.data(), kTagSize)))
    return fail(ConfigFileError{ConfigFileErrorKind::WrongPassword, {}});
  return {};
}

Result<std::string, ConfigFileError> open_config(ByteView file, const ConfigKeyDerivation& derive) {
  PELORN_TRY_ASSIGN(const Bytes compressed, unseal_config(file, derive));
  auto json = util::gzip_decompress(compressed);
  // The tag has already matched here, so this failure concerns the gzip data and not the password.
  if (!json) return fail(ConfigFileError{ConfigFileErrorKind::Decompress, std::move(json).error()});
  return std::string(json->begin(), json->end());
}

}  // namespace pelorn::storage
