#include "ssh/host_keys.hpp"

#include <fmt/format.h>

#include "util/time.hpp"

namespace pelorn::ssh {

storage::StorageResult<std::vector<std::string>> recorded_key_types(storage::Db& db, std::string_view host,
                                                                    std::uint16_t port) {
  return db.query_all("SELECT key_type FROM known_hosts WHERE host = ?1 AND port = ?2 ORDER BY first_seen",
                      {host, port}, [](const storage::Row& r) { return r.text(0); });
}

std::string hostkey_algorithms_for(const std::vector<std::string>& key_types) {
  std::string out;
  auto add = [&](std::string_view algorithm) {
    if (!out.empty()) out += ',';
    out += algorithm;
  };
  for (const auto& type : key_types) {
    if (type == "ssh-rsa") {
      // An RSA host key signs with SHA-2 today; SHA-1 signatures stay refused.
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else if (type == "ssh-ed25519" || type.starts_with("ecdsa-sha2-nistp")) {
      add(type);
    }
  }
  return out;
}

SshResult<void> check_host_key(storage::Db& db, std::string_view host, std::uint16_t port, const HostKey& key) {
  auto db_failure = [](const storage::StorageError& e) { return fail(SshError::connection_failed(e.text())); };
  auto recorded = db.query_optional(
      "SELECT fingerprint FROM known_hosts WHERE host = ?1 AND port = ?2 AND key_type = ?3", {host, port, key.type},
      [](const storage::Row& r) { return r.text(0); });
  if (!recorded) return db_failure(recorded.error());
  const std::string now = util::now_text();
  if (!recorded->has_value()) {
    auto inserted = db.execute(
        "INSERT INTO known_hosts (host, port, key_type, fingerprint, first_seen, last_seen) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
        {host, port, key.type, key.fingerprint, now});
    if (!inserted) return db_failure(inserted.error());
    return {};
  }
  if (**recorded != key.fingerprint) {
    return fail(SshError::connection_failed(
        fmt::format("host key mismatch: the {} key presented by {}:{} ({}) does not match the key recorded for it",
                    key.type, host, port, key.fingerprint)));
  }
  auto touched = db.execute("UPDATE known_hosts SET last_seen = ?1 WHERE host = ?2 AND port = ?3 AND key_type = ?4",
                            {now, host, port, key.type});
  if (!touched) return db_failure(touched.error());
  return {};
}

}  // namespace pelorn::ssh
