#pragma once
// Live objects by text id. Lookups hand out shared references and hold the lock only for the map
// operation, never across a network wait; an entry removed while a caller still uses it lives on
// until that caller lets go.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace pelorn::util {

template <class T>
class SharedRegistry {
 public:
  // Registers `entry` under `id` and answers the entry it replaced (or null), which the caller
  // lets go of once the registry is no longer locked.
  std::shared_ptr<T> put(const std::string& id, std::shared_ptr<T> entry) {
    std::lock_guard lock(mu_);
    return std::exchange(entries_[id], std::move(entry));
  }
  std::shared_ptr<T> find(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Removes and answers the entry, or null.
  std::shared_ptr<T> take(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    auto entry = std::move(it->second);
    entries_.erase(it);
    return entry;
  }
  // Removes and answers every entry.
  std::map<std::string, std::shared_ptr<T>> take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<T>> entries_;
};

}  // namespace pelorn::util
