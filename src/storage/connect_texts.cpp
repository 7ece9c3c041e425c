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

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trimmed(std::string_view field) {
  const auto start = field.find_first_not_of(kSurroundingSpace);
  if (start == std::string_view::npos) return {};
  const auto end = field.find_last_not_of(kSurroundingSpace);
  return field.substr(start, end - start + 1);
}

// Whether the text opens with a public key's type and blob; every blob opens with a small length,
// which base64 writes as "AAAA".
bool opens_with_key(std::string_view text) {
  const auto type_end = text.find(' ');
  if (type_end == std::string_view::npos) return false;
  const auto type = text.substr(0, type_end);
  return (type.starts_with("ssh-") || type.starts_with("ecdsa-sha2-") || type.starts_with("sk-")) &&
         text.substr(type_end + 1).starts_with("AAAA");
}

}  // namespace

std::string_view key_text_start(std::string_view text) {
  for (;;) {
    if (text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    } else if (!text.empty() && kSurroundingSpace.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
    } else {
      return text;
    }
  }
}

std::optional<std::size_t> key_after_options(std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  if (opens_with_key(line)) return std::nullopt;
  // The options end at the first blank outside double quotes; a backslash before a double quote
  // keeps it from opening or closing one, as sshd reads the line.
  bool quoted = false;
  std::size_t end = 0;
  for (; end < line.size(); ++end) {
    const char c = line[end];
    if (c == '\\' && end + 1 < line.size() && line[end + 1] == '"') {
      ++end;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    }
  }
  if (end == 0 || end >= line.size()) return std::nullopt;
  const auto key = line.find_first_not_of(" \t", end);
  if (key == std::string_view::npos || !opens_with_key(line.substr(key))) return std::nullopt;
  return key;
}

bool is_public_key_text(std::string_view text) {
  text = trimmed(key_text_start(text));
  for (std::string_view marker :
       {"---- BEGIN SSH2 PUBLIC KEY ----", "-----BEGIN PUBLIC KEY-----", "-----BEGIN RSA PUBLIC KEY-----"})
    if (text.starts_with(marker)) return true;
  return opens_with_key(text) || key_after_options(text).has_value();
}

std::string key_field_path(std::string_view field) { return std::string(trimmed(field)); }

bool is_private_key_text(std::string_view field) {
  const auto core = trimmed(key_text_start(field));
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
