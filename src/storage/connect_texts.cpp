#include "storage/connect_texts.hpp"

#include <fmt/format.h>

#include <array>

namespace pelorn::storage {
namespace {

// Opening lines of the key formats a user pastes or a file picker reads: PEM and OpenSSH
// ("-----BEGIN … PRIVATE KEY-----"), PuTTY and the SSH2 public-key file layout.
constexpr std::array<std::string_view, 3> kKeyMarkers = {"-----BEGIN ", "PuTTY-User-Key-File-", "---- BEGIN SSH2 "};

// What a field keeps around its content when typed or pasted: spaces, and the line feed of an Enter.
constexpr std::string_view kSurroundingSpace = " \t\r\n";

std::string_view trimmed(std::string_view field) {
  const auto start = field.find_first_not_of(kSurroundingSpace);
  if (start == std::string_view::npos) return {};
  const auto end = field.find_last_not_of(kSurroundingSpace);
  return field.substr(start, end - start + 1);
}

}  // namespace

bool is_public_key_text(std::string_view text) {
  text = trimmed(text);
  for (std::string_view marker :
       {"---- BEGIN SSH2 PUBLIC KEY ----", "-----BEGIN PUBLIC KEY-----", "-----BEGIN RSA PUBLIC KEY-----"})
    if (text.starts_with(marker)) return true;
  const auto type_end = text.find(' ');
  if (type_end == std::string_view::npos) return false;
  const auto type = text.substr(0, type_end);
  // Every public key blob opens with a small length, which base64 writes as "AAAA".
  return (type.starts_with("ssh-") || type.starts_with("ecdsa-sha2-") || type.starts_with("sk-")) &&
         text.substr(type_end + 1).starts_with("AAAA");
}

std::string key_field_path(std::string_view field) { return std::string(trimmed(field)); }

bool is_private_key_text(std::string_view field) {
  const auto core = trimmed(field);
  if (core.empty()) return false;
  // No one types a path over several lines or with control characters, while a key file in a
  // binary form has them on any line: those bytes are key, never to be shown or kept as a path.
  for (const char c : core)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == '\x7f') return true;
  for (auto marker : kKeyMarkers)
    if (core.starts_with(marker)) return true;
  // A public key's line is key text too, so that it is answered as what it is, not as a path.
  return is_public_key_text(core);
}

std::optional<std::string> connect_text_refusal(std::string_view whose, std::string_view host,
                                                std::string_view username,
                                                const std::optional<std::string>& key_field) {
  // A key field that would name a path but for its NULs; a binary key's bytes stay key text.
  const auto path_with_nul = [&] {
    if (!key_field || key_field->find('\0') == std::string::npos) return false;
    std::string without = *key_field;
    std::erase(without, '\0');
    return !is_private_key_text(without);
  };
  std::string_view field;
  if (host.find('\0') != std::string_view::npos) {
    field = "host";
  } else if (username.find('\0') != std::string_view::npos) {
    field = "user name";
  } else if (path_with_nul()) {
    field = "key path";
  } else {
    return std::nullopt;
  }
  return fmt::format("{} {} holds a NUL byte, and a connection would take only what comes before it", whose, field);
}

}  // namespace pelorn::storage
