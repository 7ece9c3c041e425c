#pragma once
// Port-forward rules: stored descriptions of one forwarding for one catalogued server. They are
// records only; nothing starts a forward because a rule exists. Callers hold the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/json_writer.hpp"
#include "storage/db.hpp"

namespace pelorn::storage {

enum class ForwardType { Local, Remote, Dynamic };

// Exactly "remote" or "dynamic" (case matters); every other text, the empty one included, is
// Local. Rules keep the text they were saved with, so each read maps it again.
ForwardType parse_forward_type(std::string_view text);
std::string_view forward_type_text(ForwardType type);

struct PortForward {
  std::string id;
  std::string server_id;
  ForwardType forward_type = ForwardType::Local;
  std::string local_host;
  std::uint16_t local_port = 0;
  std::optional<std::string> remote_host;
  std::optional<std::uint16_t> remote_port;
  bool auto_start = false;
  bool enabled = true;
  std::string created_at;
};

// What a caller sends to save a rule. The kind is kept as sent: any text is accepted.
struct ForwardInput {
  std::string server_id;
  std::string forward_type;
  std::string local_host = "127.0.0.1";
  std::uint16_t local_port = 0;
  std::optional<std::string> remote_host;
  std::optional<std::uint16_t> remote_port;
  bool auto_start = false;
};

// The columns port_forward_from_row reads, in its order.
inline constexpr std::string_view kPortForwardColumns =
    "id, server_id, forward_type, local_host, local_port, remote_host, remote_port, auto_start, enabled, created_at";

// None when a column holds what its field cannot take (a NULL text, a port outside 0..65535).
std::optional<PortForward> port_forward_from_row(const Row& row);

// The rules of one server in the order they were saved; unreadable rows are left out and a
// failure while stepping ends the list with what was read.
StorageResult<std::vector<PortForward>> list_port_forwards(Db& db, std::string_view server_id);
// Stores a new rule under `id` and answers it as saved. A server id that names no server fails
// on the foreign key.
StorageResult<PortForward> insert_port_forward(Db& db, std::string_view id, const ForwardInput& input,
                                               std::string_view now);
// Deleting an id that names no rule is not an error.
StorageResult<void> delete_port_forward(Db& db, std::string_view id);

void write_json(bridge::JsonWriter& w, const PortForward& rule);

}  // namespace pelorn::storage

namespace pelorn::bridge {

template <>
struct Decode<storage::ForwardInput> {
  static Result<storage::ForwardInput> from(const JValue& v);
};

}  // namespace pelorn::bridge
