#pragma once
// The desktop's credential store, reduced to what the secret store needs: secret texts kept under
// the application's service, one per account name. Every operation answers within a bounded time,
// so a hung keyring can slow a caller down but never stop it, and none waits on an unlock prompt:
// a locked keyring says so at once.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelorn::platform {

struct CredentialError {
  enum class Kind {
    NoEntry,   // the store answered: there is no entry for that account
    NoStore,   // there is no store to ask: no session bus, or no Secret Service on it
    Locked,    // the keyring that holds the entry, or would take it, is locked
    NoAnswer,  // the store did not answer within the call limit
    Failed,    // the store answered with a failure of its own
  };
  Kind kind;
  std::string detail;
  std::string text() const { return detail; }

  bool is_no_entry() const { return kind == Kind::NoEntry; }
  bool is_no_store() const { return kind == Kind::NoStore; }
  bool is_locked() const { return kind == Kind::Locked; }
  bool is_no_answer() const { return kind == Kind::NoAnswer; }
};

template <class T>
using CredentialResult = Result<T, CredentialError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of `account`; NoEntry when the store holds none.
  virtual CredentialResult<std::string> read(std::string_view account) = 0;
  // Creates the entry or replaces its whole secret.
  virtual CredentialResult<void> write(std::string_view account, std::string_view secret) = 0;
  // Removes the entry; removing an absent entry succeeds.
  virtual CredentialResult<void> remove(std::string_view account) = 0;
};

// How long one call into the system's store may take before it is given up as failed.
inline constexpr std::chrono::seconds kCredentialCallLimit{5};

// The operating system's store (the Secret Service through libsecret), with entries under the
// application identifier as service.
std::unique_ptr<CredentialStore> make_system_credential_store(
    std::chrono::milliseconds call_limit = kCredentialCallLimit);

}  // namespace pelorn::platform
