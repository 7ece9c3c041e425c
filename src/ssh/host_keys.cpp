#include "ssh/host_keys.hpp"

#include <fmt/format.h>

#include <algorithm>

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

namespace {

// The key type a host-key algorithm signs with: the SHA-2 RSA signatures and certificates count as
// the key they are made with.
std::string key_type_of_algorithm(std::string_view algorithm) {
  if (auto cert = algorithm.find("-cert-v01@openssh.com"); cert != std::string_view::npos)
    algorithm = algorithm.substr(0, cert);
  if (algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512") return "ssh-rsa";
  return std::string(algorithm);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::optional<std::string> recorded_key_types_gone(const std::vector<std::string>& recorded,
                                                   std::string_view handshake_error, std::string_view host,
                                                   std::uint16_t port) {
  // libssh: "kex error : no match for method server host key algo: server [a,b], client [c]".
  constexpr std::string_view kMarker = "no match for method server host key algo: server [";
  const auto at = handshake_error.find(kMarker);
  if (recorded.empty() || at == std::string_view::npos) return std::nullopt;
  const auto start = at + kMarker.size();
  const auto end = handshake_error.find(']', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::vector<std::string> offered;
  for (std::string_view list = handshake_error.substr(start, end - start); !list.empty();) {
    const auto comma = list.find(',');
    std::string type = key_type_of_algorithm(list.substr(0, comma));
    // A recorded type the host still has (an RSA key with only old SHA-1 signatures, say) is no
    // changed key: the library's own text says what failed.
    if (std::find(recorded.begin(), recorded.end(), type) != recorded.end()) return std::nullopt;
    if (!type.empty() && std::find(offered.begin(), offered.end(), type) == offered.end()) offered.push_back(type);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return fmt::format(
      "host key mismatch: {}:{} no longer presents the {} host key recorded for it (it offers {}); its host key "
      "may have been replaced",
      host, port, joined(recorded, " or "), offered.empty() ? "no key" : joined(offered, ", "));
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
