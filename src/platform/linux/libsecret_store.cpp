// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet, KeePassXC, …) through
// libsecret, one item per account with the attributes "service" and "account".
//
// libsecret's synchronous calls can block without end: a daemon may hang, and a call that meets a
// locked collection shows the desktop's unlock prompt and waits on it. Reads therefore search
// without unlocking and writes look at the collection first, so a locked keyring is reported as
// such at once; and each call runs on one helper thread while the caller waits at most the call
// limit; on time-out the call is cancelled and reported as not answering.
#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/identity.hpp"
#include "platform/credential_store.hpp"
#include "util/log.hpp"

namespace pelorn::platform {

namespace {

const auto& log() {
  static const auto logger = util::log::get("pelorn::platform::credential_store");
  return logger;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }  // secure memory, wiped
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;

const std::string& service_name() {
  static const std::string name(app::kIdentifier);
  return name;
}

// The schema name is stored with each item (xdg:schema) and matched on lookup, which keeps our
// items apart from another program's that happens to use the same attribute names.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      service_name().c_str(),
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

CredentialError failed(std::string detail) { return {CredentialError::Kind::Failed, std::move(detail)}; }
CredentialError locked(std::string detail) { return {CredentialError::Kind::Locked, std::move(detail)}; }

// Nothing owns the Secret Service's name on the bus, and no service file starts one (or the one
// it names did not start).
bool no_secret_service(const GError& error) {
  if (error.domain != G_DBUS_ERROR) return false;
  return error.code == G_DBUS_ERROR_SERVICE_UNKNOWN || error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         (error.code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error.code <= G_DBUS_ERROR_SPAWN_NO_MEMORY);
}

// libsecret reports a session bus it cannot connect to as a plain I/O error, like others; the bus
// itself tells. Once connected, GIO keeps the bus for the process, so asking again costs nothing.
bool no_session_bus(GCancellable* cancellable) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) return !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_object_unref(bus);
  return false;
}

// A missing store is told apart from one that is there and fails: without one, secrets are kept
// for the run and there is nothing to unlock or verify.
CredentialError from_gerror(GError* raw, std::string_view action, GCancellable* cancellable) {
  ErrorPtr error(raw);
  // A service's own error name ("GDBus.Error:org.example.Error: …") says nothing to the user.
  if (error) g_dbus_error_strip_remote_error(error.get());
  std::string message = error && error->message ? error->message : "unknown error";
  std::string detail = std::string(action) + ": " + message;
  if (error && (no_secret_service(*error) || no_session_bus(cancellable)))
    return {CredentialError::Kind::NoStore, std::move(detail)};
  if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return locked(std::move(detail));
  return failed(std::move(detail));
}

AttributesPtr attributes_of(const std::string& account) {
  return AttributesPtr(
      secret_attributes_build(schema(), "service", service_name().c_str(), "account", account.c_str(), nullptr));
}

// The entry of `account`, found without unlocking anything: an entry in a locked keyring is
// reported as locked, not read through the desktop's unlock prompt.
CredentialResult<std::string> look_up(const std::string& account, GCancellable* cancellable) {
  constexpr std::string_view kAction = "reading the credential failed";
  GError* error = nullptr;
  auto attributes = attributes_of(account);
  ItemListPtr items(secret_service_search_sync(nullptr, schema(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS,
                                               cancellable, &error));
  if (error != nullptr) return fail(from_gerror(error, kAction, cancellable));
  if (!items) return fail(CredentialError{CredentialError::Kind::NoEntry, "no credential for " + account});
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) return fail(locked(std::string(kAction) + ": the keyring that holds it is locked"));
  SecretValuePtr value(secret_item_get_secret(item));
  const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
  if (text == nullptr) return fail(failed(std::string(kAction) + ": the store gave no text for it"));
  return std::string(text);
}

// Whether the default keyring, which takes new entries, is locked; libsecret would otherwise ask
// the desktop to unlock it and wait. No default keyring at all is left to the store call, which
// makes one (the desktop asks for its password).
CredentialResult<bool> default_keyring_missing(GCancellable* cancellable) {
  constexpr std::string_view kAction = "writing the credential failed";
  GError* error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error));
  if (error != nullptr) return fail(from_gerror(error, kAction, cancellable));
  CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, cancellable, &error));
  if (error != nullptr) return fail(from_gerror(error, kAction, cancellable));
  if (!collection) return true;
  if (secret_collection_get_locked(collection.get()))
    return fail(locked(std::string(kAction) + ": the default keyring is locked"));
  return false;
}

// One helper thread runs the calls in order. A call whose caller gave up before it started is
// skipped, so a write that was reported as failed is not made later behind the caller's back.
class CallRunner {
 public:
  using Call = std::function<void(GCancellable*)>;

  CallRunner() : shared_(std::make_shared<Shared>()) {
    // Detached: a call stuck inside libsecret must not keep the process from ending.
    std::thread([shared = shared_] { serve(*shared); }).detach();
  }
  ~CallRunner() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& job : shared_->queue) job->abandoned = true;
    shared_->wake.notify_all();
  }
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  // Runs `call` on the helper thread; false when it did not finish within `limit`.
  bool run(Call call, std::chrono::milliseconds limit) {
    auto job = std::make_shared<Job>();
    job->call = std::move(call);
    job->cancellable.reset(g_cancellable_new());
    {
      std::lock_guard lock(shared_->mutex);
      shared_->queue.push_back(job);
      shared_->wake.notify_all();
    }
    std::unique_lock lock(shared_->mutex);
    if (shared_->done.wait_for(lock, limit, [&] { return job->finished; })) return true;
    job->abandoned = true;
    lock.unlock();
    g_cancellable_cancel(job->cancellable.get());
    return false;
  }

 private:
  struct Job {
    Call call;
    CancellablePtr cancellable;
    bool abandoned = false;
    bool finished = false;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<std::shared_ptr<Job>> queue;
    bool stopping = false;
  };

  static void serve(Shared& shared) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(shared.mutex);
        shared.wake.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
        if (shared.stopping && shared.queue.empty()) return;
        job = std::move(shared.queue.front());
        shared.queue.pop_front();
        if (job->abandoned) continue;
      }
      job->call(job->cancellable.get());
      std::lock_guard lock(shared.mutex);
      job->finished = true;
      shared.done.notify_all();
    }
  }

  std::shared_ptr<Shared> shared_;
};

class LibsecretStore final : public CredentialStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds call_limit) : limit_(call_limit) {}

  CredentialResult<std::string> read(std::string_view account) override {
    auto outcome = std::make_shared<std::optional<CredentialResult<std::string>>>();
    const bool finished = runner_.run(
        [outcome, account = std::string(account)](GCancellable* cancellable) {
          *outcome = look_up(account, cancellable);
        },
        limit_);
    if (!finished) return fail(timed_out("reading"));
    return std::move(**outcome);
  }

  CredentialResult<void> write(std::string_view account, std::string_view secret) override {
    auto outcome = std::make_shared<std::optional<CredentialResult<void>>>();
    const bool finished = runner_.run(
        [outcome, account = std::string(account), secret = std::string(secret)](GCancellable* cancellable) {
          auto missing = default_keyring_missing(cancellable);
          if (!missing) {
            *outcome = fail(std::move(missing).error());
            return;
          }
          const std::string label = std::string(app::kProductName) + " (" + account + ")";
          GError* error = nullptr;
          secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                     cancellable, &error, "service", service_name().c_str(), "account",
                                     account.c_str(), nullptr);
          if (error != nullptr)
            *outcome = fail(from_gerror(error,
                                        *missing ? "writing the credential failed: there is no default keyring, and "
                                                   "making one failed"
                                                 : "writing the credential failed",
                                        cancellable));
          else
            *outcome = CredentialResult<void>();
        },
        limit_);
    if (!finished) return fail(timed_out("writing"));
    return std::move(**outcome);
  }

  CredentialResult<void> remove(std::string_view account) override {
    auto outcome = std::make_shared<std::optional<CredentialResult<void>>>();
    const bool finished = runner_.run(
        [outcome, account = std::string(account)](GCancellable* cancellable) {
          GError* error = nullptr;
          secret_password_clear_sync(schema(), cancellable, &error, "service", service_name().c_str(),
                                     "account", account.c_str(), nullptr);
          if (error != nullptr)
            *outcome = fail(from_gerror(error, "removing the credential failed", cancellable));
          else
            *outcome = CredentialResult<void>();
        },
        limit_);
    if (!finished) return fail(timed_out("removing"));
    return std::move(**outcome);
  }

 private:
  CredentialError timed_out(std::string_view action) const {
    log().warn("the credential store did not answer in time while {}", action);
    const auto ms = limit_.count();
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return {CredentialError::Kind::NoAnswer, "the credential store did not answer within " + limit +
                                                 " (it may be waiting on a prompt that is not shown, or be busy)"};
  }

  std::chrono::milliseconds limit_;
  CallRunner runner_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store(std::chrono::milliseconds call_limit) {
  return std::make_unique<LibsecretStore>(call_limit);
}

}  // namespace pelorn::platform
