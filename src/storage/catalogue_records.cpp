/*
 * Converts servers and groups between their forms: database rows into records, records into JSON,
 * and JSON input into typed input, which save_refusal checks for length, port and connection
 * texts. Rows are read by column number, so a query feeding a reader here must select its columns
 * in exactly that order. A row with an unreadable column yields nullopt rather than a half-filled
 * record, whereas malformed tags and an unknown authentication type fall back to a default.
 */
#include "storage/catalogue_records.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "storage/connect_texts.hpp"
#include "storage/server_secrets.hpp"

namespace pelorn::storage {
namespace {

// A 32-bit column: NULL, other types and integers beyond 32 bits make the row unreadable.
std::optional<std::int32_t> int32_column(const Row& row, int column) {
  // Read at 64 bits first so that the range can be tested: 2147483648 is turned away here, where a
  // bare cast would make it -2147483648.
  auto value = row.optional_int64(column);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// The legacy byte columns are BLOB or NULL; the row reader alone would take text as bytes.
bool blob_or_null(const Row& row, int typeof_column) {
  // The column holds the answer of SQL's typeof(), which is the text "null" for a NULL value. A
  // missing type text is therefore not a NULL blob and counts as a mismatch.
  auto type = row.optional_text(typeof_column);
  return type && (*type == "blob" || *type == "null");
}

// Answers the reason for a refusal, or nullopt when the text fits. The limit is inclusive and
// counts bytes, not characters: "é" in UTF-8 takes two.
std::optional<std::string> overlong(std::string_view label, std::size_t bytes) {
  if (bytes <= kMaxCatalogueTextBytes) return std::nullopt;
  return fmt::format("the {} is longer than {} bytes, the most a backup carries back", label, kMaxCatalogueTextBytes);
}

// The first of the texts that is too long.
std::optional<std::string> first_overlong(std::initializer_list<std::pair<std::string_view, std::size_t>> texts) {
  // List order decides which text is named when several are too long. Only labels and sizes are
  // passed, so a temporary string may be measured.
  for (const auto& [label, bytes] : texts)
    if (auto why = overlong(label, bytes)) return why;
  return std::nullopt;
}

// An absent text counts as zero bytes and so never exceeds the limit.
std::size_t size_of(const std::optional<std::string>& text) { return text ? text->size() : 0; }

}  // namespace

// nullopt means that the input may be saved. Lengths come first, then the port, then the
// connection texts, and the first objection found is the one reported. For the tags, the JSON
// brackets, quotes and commas count against the limit too.
std::optional<std::string> save_refusal(const ServerInput& in) {
  // The tags travel as the one text of their list.
  if (auto why = first_overlong({{"name", in.name.size()},
                                 {"host", in.host.size()},
                                 {"user name", in.username.size()},
                                 {"key path", size_of(in.key_path)},
                                 {"group", size_of(in.group_id)},
                                 {"bastion", size_of(in.proxy_id)},
                                 {"start-up command", size_of(in.startup_cmd)},
                                 {"encoding", in.encoding.size()},
                                 {"tags", tags_text(in.tags).size()}}))
    return why;
  // The field is wider than a port number, so -1 and 65536 can get this far and are refused, while
  // 0 and 65535 pass.
  if (in.port < 0 || in.port > 65535) return fmt::format("the port {} is outside 0-65535", in.port);
  return connect_text_refusal("the", in.host, in.username, in.key_path);
}

std::optional<std::string> save_refusal(const GroupInput& in) {
  return first_overlong({{"name", in.name.size()},
                         {"colour", in.color.size()},
                         {"icon", in.icon.size()},
                         {"parent group", size_of(in.parent_id)}});
}

// The match is exact and case-sensitive: "Key" gives nullopt, and the caller chooses what to do
// about it. server_from_row falls back to the password type.
std::optional<AuthType> parse_auth_type(std::string_view text) {
  if (text == "password") return AuthType::Password;
  if (text == "key") return AuthType::Key;
  return std::nullopt;
}

// The inverse of parse_auth_type; the two must keep the same spellings, or a written value would
// not be read back.
std::string_view auth_type_text(AuthType type) { return type == AuthType::Key ? "key" : "password"; }

// All or nothing: ["a","b"] gives two tags, but ["a",1] gives none rather than just "a". Absent
// text and text that is no array also give an empty list, so damaged tags never make a server
// unreadable.
std::vector<std::string> parse_tags(const std::optional<std::string>& text) {
  if (!text) return {};
  // With exceptions off, broken JSON comes back as a discarded value, which is not an array and
  // leaves by the next line.
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> tags;
  tags.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

// Writes the list form that parse_tags reads back; save_refusal measures this same text.
std::string tags_text(const std::vector<std::string>& tags) { return bridge::to_json_text(tags); }

// Columns 0 to 17 are the data; 18 and 19 carry the type names for the two byte columns, 6 and 8.
// A column added to the query in between shifts the numbers after it.
std::optional<Server> server_from_row(const Row& row) {
  Server s;
  s.tags = parse_tags(row.optional_text(14));
  const std::string auth = row.text(5);
  s.id = row.text(0);
  s.name = row.text(1);
  s.host = row.text(2);
  auto port = int32_column(row, 3);
  s.username = row.text(4);
  s.password_enc = row.optional_blob(6);
  s.key_path = row.optional_text(7);
  s.passphrase_enc = row.optional_blob(8);
  s.group_id = row.optional_text(9);
  auto sort_order = int32_column(row, 10);
  s.proxy_id = row.optional_text(11);
  s.startup_cmd = row.optional_text(12);
  s.encoding = row.text(13);
  s.last_connected = row.optional_text(15);
  s.created_at = row.text(16);
  s.updated_at = row.text(17);
  // One test after the reads covers them all. It must stay ahead of the dereferences below, as
  // `port` and `sort_order` are empty for a NULL or out-of-range value.
  if (row.error() || !port || !sort_order || !blob_or_null(row, 18) || !blob_or_null(row, 19)) return std::nullopt;
  s.port = *port;
  s.sort_order = *sort_order;
  // An unknown type does not cost the user the row: a stored "agent" is read as Password.
  s.auth_type = parse_auth_type(auth).value_or(AuthType::Password);
  return s;
}

// Expects columns 0 to 7 in this order. Only the parent may be NULL; a sort order that is NULL or
// beyond 32 bits drops the whole group.
std::optional<Group> group_from_row(const Row& row) {
  Group g;
  g.id = row.text(0);
  g.name = row.text(1);
  g.color = row.text(2);
  g.icon = row.text(3);
  g.parent_id = row.optional_text(4);
  auto sort_order = int32_column(row, 5);
  g.created_at = row.text(6);
  g.updated_at = row.text(7);
  if (row.error() || !sort_order) return std::nullopt;
  g.sort_order = *sort_order;
  return g;
}

// The encrypted password and passphrase are left out on purpose of the object's fields, and the
// key path passes through key_path_for_page instead of being written as stored. A new secret field
// in Server must be kept out here as well.
void write_json(bridge::JsonWriter& w, const Server& s) {
  w.begin_object()
      .field("id", s.id)
      .field("name", s.name)
      .field("host", s.host)
      .field("port", s.port)
      .field("username", s.username)
      .field("authType", auth_type_text(s.auth_type))
      .field("keyPath", key_path_for_page(s.id, s.key_path))
      .field("groupId", s.group_id)
      .field("sortOrder", s.sort_order)
      .field("proxyId", s.proxy_id)
      .field("startupCmd", s.startup_cmd)
      .field("encoding", s.encoding)
      .field("tags", s.tags)
      .field("lastConnected", s.last_connected)
      .field("createdAt", s.created_at)
      .field("updatedAt", s.updated_at)
      .end_object();
}

void write_json(bridge::JsonWriter& w, const Group& g) {
  w.begin_object()
      .field("id", g.id)
      .field("name", g.name)
      .field("color", g.color)
      .field("icon", g.icon)
      .field("parentId", g.parent_id)
      .field("sortOrder", g.sort_order)
      .field("createdAt", g.created_at)
      .field("updatedAt", g.updated_at)
      .end_object();
}

// Unlike the Server writer, this one carries the secrets themselves, so its output needs more care
// than a server listing.
void write_json(bridge::JsonWriter& w, const ServerCredentials& c) {
  w.begin_object()
      .field("password", c.password)
      .field("passphrase", c.passphrase)
      .field("privateKey", c.private_key)
      .end_object();
}

}  // namespace pelorn::storage

namespace pelorn::bridge {

using storage::AuthType;

Result<AuthType> Decode<AuthType>::from(const JValue& v) {
  // A unit variant may also come as an object naming it with a null value ({"key": null}).
  if (v.kind == JValue::Kind::Object && v.members.size() == 1 && v.members[0].second.kind == JValue::Kind::Null) {
    // The member's name is decoded again as a plain string, so both spellings share one list of
    // variants: {"key": null} ends like "key". The recursion goes one level deep, since the new
    // value is no object.
    JValue name;
    name.kind = JValue::Kind::String;
    name.string = v.members[0].first;
    return from(name);
  }
  // The index follows the order of this list, 0 for "password" and 1 for "key"; reordering it
  // without the return below would swap the two types.
  auto index = decode_variant(v, {"password", "key"});
  if (!index) return fail(std::move(index).error());
  return *index == 1 ? AuthType::Key : AuthType::Password;
}

Result<storage::ServerInput> Decode<storage::ServerInput>::from(const JValue& v) {
  using storage::ServerInput;
  // The shortest input names name, host, username and authType; it gets port 22, encoding UTF-8
  // and no tags. The port's range is not tested here but in save_refusal.
  return read_record<ServerInput>(v, "ServerInput", required("name", &ServerInput::name),
                                  required("host", &ServerInput::host),
                                  with_default("port", &ServerInput::port, 22),
                                  required("username", &ServerInput::username),
                                  required("authType", &ServerInput::auth_type),
                                  optional_field("password", &ServerInput::password),
                                  optional_field("keyPath", &ServerInput::key_path),
                                  optional_field("passphrase", &ServerInput::passphrase),
                                  optional_field("groupId", &ServerInput::group_id),
                                  optional_field("proxyId", &ServerInput::proxy_id),
                                  optional_field("startupCmd", &ServerInput::startup_cmd),
                                  with_default("encoding", &ServerInput::encoding, std::string("UTF-8")),
                                  with_default("tags", &ServerInput::tags, std::vector<std::string>{}));
}

Result<storage::GroupInput> Decode<storage::GroupInput>::from(const JValue& v) {
  using storage::GroupInput;
  // {"name":"Lab"} alone is enough: it gets the colour #6366f1, the icon "folder" and no parent.
  return read_record<GroupInput>(v, "GroupInput", required("name", &GroupInput::name),
                                 with_default("color", &GroupInput::color, std::string("#6366f1")),
                                 with_default("icon", &GroupInput::icon, std::string("folder")),
                                 optional_field("parentId", &GroupInput::parent_id));
}

Result<storage::ReorderItem> Decode<storage::ReorderItem>::from(const JValue& v) {
  using storage::ReorderItem;
  // Neither field has a default, as a made-up position would silently move the item.
  return read_record<ReorderItem>(v, "ReorderItem", required("id", &ReorderItem::id),
                                  required("sortOrder", &ReorderItem::sort_order));
}

}  // namespace pelorn::bridge
