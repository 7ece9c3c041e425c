/*
 * Sorts a server's key field into three cases: the server's own reference, key text, or anything
 * else, taken as a path. On a save, prepare_key_path puts key text into the secret map and hands
 * back the reference for the row. On a read, server_key_material and private_key_for_editing go
 * the other way through secret_get. The caller writes the row itself.
 */
#include "storage/server_secrets.hpp"

namespace pelorn::storage {
namespace {

constexpr std::string_view kPrivateKeyPrefix = "pelorn:ssh:privatekey:";

}  // namespace

std::string ssh_private_key_key(std::string_view server_id) {
  std::string key(kPrivateKeyPrefix);
  key.append(server_id);
  return key;
}

std::optional<std::string> key_path_for_page(std::string_view server_id, const std::optional<std::string>& key_path) {
  // Changes only the answer, not the row: key text still in the column stays there until a save
  // runs through prepare_key_path.
  if (key_path && is_private_key_text(*key_path)) return ssh_private_key_key(server_id);
  return key_path;
}

std::optional<std::string> store_server_secret(const std::optional<std::string>& secret, const std::string& key) {
  if (!secret || secret->empty()) return std::nullopt;
  (void)secret_set(key, *secret);
  return key;
}

std::vector<std::string> server_secret_keys(std::string_view server_id) {
  return {ssh_password_key(server_id), ssh_passphrase_key(server_id), ssh_private_key_key(server_id)};
}

KeyPathWrite prepare_key_path(std::string_view server_id, const std::optional<std::string>& key_field) {
  const std::string reference = ssh_private_key_key(server_id);
  // The page was shown the reference instead of the key, so an untouched field comes back as
  // exactly that text: for id "7", "pelorn:ssh:privatekey:7". value stays empty here, so the
  // caller must look at keep before it writes value.
  if (key_field && *key_field == reference) return KeyPathWrite{.keep = true, .value = {}, .holds_reference = true};
  if (key_field && is_private_key_text(*key_field)) {
    (void)secret_set(reference, *key_field);
    return KeyPathWrite{.keep = false, .value = reference, .holds_reference = true};
  }
  // A path as meant: without the spaces or the final line feed the field kept around it.
  std::optional<std::string> path;
  if (key_field) path = key_field_path(*key_field);
  return KeyPathWrite{.keep = false, .value = std::move(path), .holds_reference = false};
}

Result<std::optional<std::string>, KeychainError> server_key_material(std::string_view server_id,
                                                                      const std::optional<std::string>& key_path) {
  if (key_path && *key_path == ssh_private_key_key(server_id)) {
    auto text = secret_get(*key_path);
    if (!text) return fail(std::move(text).error());
    return std::optional<std::string>(std::move(text).value());
  }
  return key_path;
}

std::string private_key_for_editing(std::string_view server_id, const std::optional<std::string>& key_path) {
  if (!key_path) return {};
  if (*key_path == ssh_private_key_key(server_id)) {
    auto text = secret_get(*key_path);
    // A failed read becomes the empty text, where server_key_material passes the error on.
    return text ? std::move(text).value() : std::string();
  }
  return is_private_key_text(*key_path) ? *key_path : std::string();
}

}  // namespace pelorn::storage
