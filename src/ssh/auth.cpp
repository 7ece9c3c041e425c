#include "ssh/auth.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ssh/key_file.hpp"
#include "ssh/private_key.hpp"
#include "util/log.hpp"
#include "util/own_thread.hpp"

namespace pelorn::ssh {

namespace {

const auto log = util::log::get("pelorn::ssh::auth");

// The methods a server names in its answer to a login, as SSH names them.
constexpr std::pair<int, const char*> kMethodNames[] = {
    {SSH_AUTH_METHOD_PASSWORD, "password"},
    {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
    {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
    {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
    {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
};
constexpr int kNamedMethods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE |
                              SSH_AUTH_METHOD_HOSTBASED | SSH_AUTH_METHOD_GSSAPI_MIC;
// The two methods a login here can use.
constexpr int kOfferedMethods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY;

std::vector<std::string> method_names(int methods) {
  std::vector<std::string> out;
  for (const auto& [bit, name] : kMethodNames)
    if ((methods & bit) != 0) out.emplace_back(name);
  return out;
}

// "a", "a and b", "a, b and c".
std::string spoken_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The methods a server still asks for after a partial success.
std::string remaining_methods(ssh_session s) {
  std::string out;
  for (const auto& name : method_names(ssh_userauth_list(s, nullptr))) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// A refusal whose list of methods that can go on lacks the one tried: the server turned the
// method away without checking the credential. `listed` holds at most one of the two methods
// offered here, as the tried one is not in it.
std::string method_not_accepted(const char* tried, int listed) {
  std::string text = fmt::format("the server does not accept {} logins; it accepts ", tried);
  const char* offered = (listed & SSH_AUTH_METHOD_PUBLICKEY)  ? "key"
                        : (listed & SSH_AUTH_METHOD_PASSWORD) ? "password"
                                                              : nullptr;
  const auto others = method_names(listed & ~kOfferedMethods);
  const char* not_offered = others.size() == 1   ? "which Pelorn does not offer"
                            : others.size() == 2 ? "neither of which Pelorn offers"
                                                 : "none of which Pelorn offers";
  if (!offered) return fmt::format("{}{}, {}", text, spoken_list(others), not_offered);
  text += fmt::format("{} logins", offered);
  if (!others.empty()) text += fmt::format(" (and {}, {})", spoken_list(others), not_offered);
  return text;
}

// `accepted` names what was offered ("key", "password") and `method` its bit in the server's list;
// `refused` is the text of a credential the server checked and refused.
SshResult<void> auth_outcome(int rc, Connection& conn, const char* accepted, int method, const char* refused) {
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_DENIED) {
    // An empty list says nothing either way (libssh also denies on its own before sending).
    const int listed = ssh_userauth_list(conn.session(), nullptr) & kNamedMethods;
    if (listed != 0 && (listed & method) == 0)
      return fail(SshError::auth_failed(method_not_accepted(accepted, listed)));
    return fail(SshError::auth_failed(refused));
  }
  if (rc == SSH_AUTH_PARTIAL) {
    const std::string methods = remaining_methods(conn.session());
    return fail(SshError::auth_failed(fmt::format(
        "the server accepted the {} but asks for a further method{} in the same login, which Pelorn does not offer",
        accepted, methods.empty() ? std::string() : " (" + methods + ")")));
  }
  if (rc == kDeadlinePassed) return fail(SshError::auth_failed("authentication timed out"));
  return fail(SshError::auth_failed(conn.failure_text()));
}

asio::awaitable<SshResult<void>> password_on_owner(std::shared_ptr<Connection> conn, std::string username,
                                                   std::string password) {
  ssh_session s = conn->session();
  int rc = co_await conn->until(
      [&] { return ssh_userauth_password(s, username.c_str(), password.c_str()); }, SSH_AUTH_AGAIN);
  co_return auth_outcome(rc, *conn, "password", SSH_AUTH_METHOD_PASSWORD, "password rejected");
}

asio::awaitable<SshResult<void>> key_on_owner(std::shared_ptr<Connection> conn, std::string username,
                                              std::shared_ptr<SshKeyPtr> key) {
  ssh_session s = conn->session();
  int rc = co_await conn->until([&] { return ssh_userauth_publickey(s, username.c_str(), key->get()); },
                                SSH_AUTH_AGAIN);
  co_return auth_outcome(rc, *conn, "key", SSH_AUTH_METHOD_PUBLICKEY, "key rejected");
}

}  // namespace

asio::awaitable<SshResult<void>> authenticate_password(std::shared_ptr<Connection> conn, std::string username,
                                                       std::string password) {
  log.debug("password authentication for {}:{}", conn->host(), conn->port());
  co_return co_await on_owner(conn, password_on_owner(conn, std::move(username), std::move(password)));
}

namespace {

SshResult<SshKeyPtr> usable_key(const std::string& key_text, const std::optional<std::string>& passphrase) {
  auto key = decode_private_key(key_text, passphrase);
  if (!key) return key;
  // libssh decodes DSA keys but will not sign a login with one (OpenSSH servers have refused them
  // by default for years): said here, before the attempt would read as the server's refusal.
  if (ssh_key_type(key->get()) == SSH_KEYTYPE_DSS)
    return fail(SshError::key("the key is a DSA key (ssh-dss), which Pelorn does not offer; use an Ed25519, ECDSA "
                              "or RSA key"));
  return key;
}

// Decoded afresh for every attempt, nothing cached. A decode runs as long as the key's own
// derivation asks (PKCS#8 names its own iteration count), so it runs on a thread of its own and
// the login waits for it only up to its deadline.
asio::awaitable<SshResult<void>> authenticate_with(std::shared_ptr<Connection> conn, std::string username,
                                                   std::function<SshResult<SshKeyPtr>()> read_key) {
  // Made apart from the co_await: g++ 12 may destroy a co_await operand's temporaries twice.
  auto decoding = util::on_thread_of_its_own("pelorn-key", std::move(read_key), Clock::now() + kKeyDecodeTimeout);
  auto key = co_await std::move(decoding);
  if (!key)
    co_return fail(SshError::key(fmt::format("the private key took longer than {}s to decode, the most a login waits "
                                             "for it",
                                             kKeyDecodeTimeout.count())));
  if (!*key) co_return fail(std::move(*key).error());
  log.debug("public-key authentication for {}:{}", conn->host(), conn->port());
  auto shared = std::make_shared<SshKeyPtr>(std::move(*key).value());
  co_return co_await on_owner(conn, key_on_owner(conn, std::move(username), std::move(shared)));
}

}  // namespace

asio::awaitable<SshResult<void>> authenticate_key(std::shared_ptr<Connection> conn, std::string username,
                                                  std::string key_text, std::optional<std::string> passphrase) {
  std::function<SshResult<SshKeyPtr>()> read_key = [key_text = std::move(key_text),
                                                    passphrase = std::move(passphrase)] {
    return usable_key(key_text, passphrase);
  };
  auto login = authenticate_with(std::move(conn), std::move(username), std::move(read_key));
  co_return co_await std::move(login);
}

asio::awaitable<SshResult<void>> authenticate_key_file(std::shared_ptr<Connection> conn, std::string username,
                                                       std::string key_path, std::optional<std::string> passphrase) {
  // The file and ~/.ssh are read on the same thread as the decode: no I/O thread waits on the disk.
  std::function<SshResult<SshKeyPtr>()> read_key = [key_path = std::move(key_path),
                                                    passphrase = std::move(passphrase)]() -> SshResult<SshKeyPtr> {
    auto key_text = key_text_from(key_path);
    if (!key_text) return fail(std::move(key_text).error());
    return usable_key(*key_text, passphrase);
  };
  auto login = authenticate_with(std::move(conn), std::move(username), std::move(read_key));
  co_return co_await std::move(login);
}

}  // namespace pelorn::ssh
