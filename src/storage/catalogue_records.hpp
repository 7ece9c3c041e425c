#pragma once
// The server catalogue's records: stored servers and groups, the inputs the page sends to create
// or change them, reorder items and the credentials answer; how a row becomes a record, and the
// JSON forms. Secrets are never fields of a written record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/json_writer.hpp"
#include "storage/db.hpp"

namespace pelorn::storage {

enum class AuthType { Password, Key };

// Exactly "password" or "key" (case matters); anything else is no value.
std::optional<AuthType> parse_auth_type(std::string_view text);
std::string_view auth_type_text(AuthType type);

struct Server {
  std::string id;
  std::string name;
  std::string host;
  std::int32_t port = 22;
  std::string username;
  AuthType auth_type = AuthType::Password;
  std::optional<Blob> password_enc;  // legacy column; never written to JSON
  // A key file's path, a reference to key text held in SecretStore, or (rows written before key
  // text moved to the store) the key text itself.
  std::optional<std::string> key_path;
  std::optional<Blob> passphrase_enc;  // legacy column; never written to JSON
  std::optional<std::string> group_id;
  std::int32_t sort_order = 0;
  std::optional<std::string> proxy_id;
  std::optional<std::string> startup_cmd;
  std::string encoding = "UTF-8";
  std::vector<std::string> tags;
  std::optional<std::string> last_connected;
  std::string created_at;
  std::string updated_at;
};

struct Group {
  std::string id;
  std::string name;
  std::string color = "#6366f1";
  std::string icon = "folder";
  std::optional<std::string> parent_id;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

struct ServerInput {
  std::string name;
  std::string host;
  std::int32_t port = 22;
  std::string username;
  AuthType auth_type = AuthType::Password;
  std::optional<std::string> password;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
  std::optional<std::string> group_id;
  std::optional<std::string> proxy_id;
  std::optional<std::string> startup_cmd;
  std::string encoding = "UTF-8";
  std::vector<std::string> tags;
};

struct GroupInput {
  std::string name;
  std::string color = "#6366f1";
  std::string icon = "folder";
  std::optional<std::string> parent_id;
};

struct ReorderItem {
  std::string id;
  std::int32_t sort_order = 0;
};

// What the connection dialog gets back for editing: empty texts stand for "none".
struct ServerCredentials {
  std::string password;
  std::string passphrase;
  std::string private_key;  // key text kept in SecretStore (or a legacy row's key_path)
};

// The longest text a group or server keeps in any one field: what a backup carries back whole,
// since an import reads no longer one (it holds only a bounded part of a file that may inflate to
// hundreds of megabytes). No catalogue comes near it (a name, a host, a start-up command).
inline constexpr std::size_t kMaxCatalogueTextBytes = std::size_t{1} << 20;

// Why a save of the input would keep what a backup cannot carry back or a connection could not
// use, or nothing: a text longer than kMaxCatalogueTextBytes ("the name is longer than 1048576
// bytes, the most a backup carries back"), a port outside 0-65535, a host, user name or key path
// that holds a NUL (connect_text_refusal).
std::optional<std::string> save_refusal(const ServerInput& input);
std::optional<std::string> save_refusal(const GroupInput& input);

// The columns server_from_row reads, in its order: the 18 record columns, then the storage types
// of the two legacy columns (a BLOB reader alone would take text for bytes).
inline constexpr std::string_view kServerColumns =
    "id, name, host, port, username, auth_type, password_enc, key_path, passphrase_enc, group_id, sort_order, "
    "proxy_id, startup_cmd, encoding, tags, last_connected, created_at, updated_at, "
    "typeof(password_enc), typeof(passphrase_enc)";
inline constexpr std::string_view kGroupColumns =
    "id, name, color, icon, parent_id, sort_order, created_at, updated_at";

// None when a column holds what its field cannot take; list commands leave such rows out.
std::optional<Server> server_from_row(const Row& row);
std::optional<Group> group_from_row(const Row& row);

// The tags column: a JSON array of strings; anything else (NULL included) reads as no tags.
std::vector<std::string> parse_tags(const std::optional<std::string>& text);
// Compact JSON array text, "[]" for none.
std::string tags_text(const std::vector<std::string>& tags);

void write_json(bridge::JsonWriter& w, const Server& server);
void write_json(bridge::JsonWriter& w, const Group& group);
void write_json(bridge::JsonWriter& w, const ServerCredentials& credentials);

}  // namespace pelorn::storage

namespace pelorn::bridge {

template <>
struct Decode<storage::AuthType> {
  static Result<storage::AuthType> from(const JValue& v);
};
template <>
struct Decode<storage::ServerInput> {
  static Result<storage::ServerInput> from(const JValue& v);
};
template <>
struct Decode<storage::GroupInput> {
  static Result<storage::GroupInput> from(const JValue& v);
};
template <>
struct Decode<storage::ReorderItem> {
  static Result<storage::ReorderItem> from(const JValue& v);
};

}  // namespace pelorn::bridge
