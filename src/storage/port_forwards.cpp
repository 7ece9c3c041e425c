/*
 * Converts port-forward rules between bridge JSON, C++ values and rows of the port_forwards table.
 * A request is decoded into a ForwardInput, which insert_port_forward stores with the id and time
 * its caller supplies. Listing turns each row back into a PortForward through
 * port_forward_from_row, and write_json gives that rule its JSON form. The functions share no
 * mutable state: each works on the Db, Row or writer it is handed.
 */
#include "storage/port_forwards.hpp"

#include <fmt/format.h>

#include <limits>

namespace pelorn::storage {

namespace {

// The range is checked before the cast because narrowing would wrap silently: 65536 would become
// port 0 and 70000 would become 4464. Port 0 itself passes.
std::optional<std::uint16_t> port_from(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ForwardType parse_forward_type(std::string_view text) {
  if (text == "remote") return ForwardType::Remote;
  if (text == "dynamic") return ForwardType::Dynamic;
  return ForwardType::Local;
}

// Not a full inverse of parse_forward_type: a rule saved as "Remote" is parsed as Local and comes
// out here as "local", while its column still holds "Remote".
std::string_view forward_type_text(ForwardType type) {
  switch (type) {
    case ForwardType::Remote:
      return "remote";
    case ForwardType::Dynamic:
      return "dynamic";
    case ForwardType::Local:
      break;
  }
  return "local";
}

std::optional<PortForward> port_forward_from_row(const Row& row) {
  PortForward f;
  f.id = row.text(0);
  f.server_id = row.text(1);
  f.forward_type = parse_forward_type(row.text(2));
  f.local_host = row.text(3);
  // Both ports are read at full width so that port_from sees the stored number before it is
  // narrowed.
  const std::int64_t local_port = row.int64(4);
  f.remote_host = row.optional_text(5);
  const std::optional<std::int64_t> remote_port = row.optional_int64(6);
  f.auto_start = row.boolean(7);
  f.enabled = row.boolean(8);
  f.created_at = row.text(9);
  // One check after the last column covers all the reads above, so nothing read from the row is
  // returned before it.
  if (row.error()) return std::nullopt;
  auto local = port_from(local_port);
  if (!local) return std::nullopt;
  f.local_port = *local;
  // A NULL remote port is valid and stays empty; a number out of range rejects the whole row
  // instead of passing for an absent port.
  if (remote_port) {
    f.remote_port = port_from(*remote_port);
    if (!f.remote_port) return std::nullopt;
  }
  return f;
}

StorageResult<std::vector<PortForward>> list_port_forwards(Db& db, std::string_view server_id) {
  // By rowid: the stored-time text sorts 9 o'clock after 10, so it cannot give the saving order.
  static const std::string sql =
      fmt::format("SELECT {} FROM port_forwards WHERE server_id = ?1 ORDER BY rowid", kPortForwardColumns);
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  const Param server(server_id);
  if (auto bound = stmt->bind_all({&server, 1}); !bound) return fail(std::move(bound).error());
  std::vector<PortForward> out;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row || !*has_row) break;
    if (auto rule = port_forward_from_row(stmt->row())) out.push_back(std::move(*rule));
  }
  return out;
}

StorageResult<PortForward> insert_port_forward(Db& db, std::string_view id, const ForwardInput& in,
                                               std::string_view now) {
  // New rules start enabled through the literal 1, so ten columns take nine parameters and ?9 is
  // the creation time.
  auto inserted = db.execute(
      "INSERT INTO port_forwards (id, server_id, forward_type, local_host, local_port, remote_host, remote_port, "
      "auto_start, enabled, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)",
      {id, in.server_id, in.forward_type, in.local_host, in.local_port, in.remote_host, in.remote_port, in.auto_start,
       now});
  if (!inserted) return fail(std::move(inserted).error());
  // Built from the input without reading the row back, so it must mirror the INSERT, including
  // `true` for the literal 1. The values are positional and follow the member order of
  // PortForward.
  return PortForward{std::string(id), in.server_id,  parse_forward_type(in.forward_type),
                     in.local_host,   in.local_port, in.remote_host,
                     in.remote_port,  in.auto_start, true,
                     std::string(now)};
}

StorageResult<void> delete_port_forward(Db& db, std::string_view id) {
  auto deleted = db.execute("DELETE FROM port_forwards WHERE id = ?1", {id});
  if (!deleted) return fail(std::move(deleted).error());
  return {};
}

void write_json(bridge::JsonWriter& w, const PortForward& f) {
  w.begin_object()
      .field("id", f.id)
      .field("serverId", f.server_id)
      .field("forwardType", forward_type_text(f.forward_type))
      .field("localHost", f.local_host)
      .field("localPort", f.local_port)
      .field("remoteHost", f.remote_host)
      .field("remotePort", f.remote_port)
      .field("autoStart", f.auto_start)
      .field("enabled", f.enabled)
      .field("createdAt", f.created_at)
      .end_object();
}

}  // namespace pelorn::storage

namespace pelorn::bridge {

Result<storage::ForwardInput> Decode<storage::ForwardInput>::from(const JValue& v) {
  using storage::ForwardInput;
  // The two defaults match the initializers in ForwardInput; change them together, or decoded
  // rules and those built in C++ will differ.
  return read_record<ForwardInput>(v, "ForwardInput", required("serverId", &ForwardInput::server_id),
                                   required("forwardType", &ForwardInput::forward_type),
                                   with_default("localHost", &ForwardInput::local_host, std::string("127.0.0.1")),
                                   required("localPort", &ForwardInput::local_port),
                                   optional_field("remoteHost", &ForwardInput::remote_host),
                                   optional_field("remotePort", &ForwardInput::remote_port),
                                   with_default("autoStart", &ForwardInput::auto_start, false));
}

}  // namespace pelorn::bridge
