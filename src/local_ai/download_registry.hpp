#pragma once
// The running model downloads by model id, each with the cancel handle of its signal. The lock is
// held only for the map operation, never across a transfer.
//
// One writer per id: a second download of an id replaces the first's entry (which cancels it) and
// then waits for the first to let go of the temporary file they share before it resumes it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local_ai/cancel_signal.hpp"

namespace pelorn::local_ai {

class DownloadRegistry {
 public:
  struct Registration {
    CancelToken cancel;
    // Held by the transfer for as long as it uses the id's files.
    std::shared_ptr<std::mutex> writer;
  };

  // Registers a download of `id`; an earlier one's handle is dropped, which cancels it.
  Registration add(const std::string& id) {
    std::lock_guard lock(mu_);
    CancelHandle handle;
    auto token = handle.token();
    entries_.insert_or_assign(id, std::move(handle));
    auto& weak = writers_[id];
    auto writer = weak.lock();
    if (!writer) {
      writer = std::make_shared<std::mutex>();
      weak = writer;
    }
    return {std::move(token), std::move(writer)};
  }

  // Registers a download of `id` when it is asked for, on the thread that takes the calls in their
  // order, so that a cancel sent right after the request finds it before the download's task has
  // first run; that task then claims it with take().
  Registration reserve(const std::string& id) {
    Registration registration = add(id);
    std::lock_guard lock(mu_);
    reserved_[id].push_back(registration);
    return registration;
  }

  // The oldest registration reserve() made for `id` that no task has taken yet, else a new one.
  Registration take(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      auto it = reserved_.find(id);
      if (it != reserved_.end()) {
        Registration registration = std::move(it->second.front());
        it->second.erase(it->second.begin());
        if (it->second.empty()) reserved_.erase(it);
        return registration;
      }
    }
    return add(id);
  }

  // Ends what reserve() made once its download has answered, taken or not (a call whose arguments
  // were refused never reaches its task).
  void release(const std::string& id, const CancelToken& cancel) {
    {
      std::lock_guard lock(mu_);
      auto it = reserved_.find(id);
      if (it != reserved_.end()) {
        std::erase_if(it->second, [&](const Registration& r) { return r.cancel.same(cancel); });
        if (it->second.empty()) reserved_.erase(it);
      }
    }
    remove(id, cancel);
  }

  // Removes `id`'s entry when it is still the one `cancel` listens to (a later download of the id
  // keeps its own).
  void remove(const std::string& id, const CancelToken& cancel) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.owns(cancel)) entries_.erase(it);
    auto writer = writers_.find(id);
    if (writer != writers_.end() && writer->second.expired()) writers_.erase(writer);
  }

  // Raises every download's signal and removes it; answers how many there were. A download asked
  // for and not yet begun finds its reservation cancelled.
  std::size_t cancel_all() {
    std::lock_guard lock(mu_);
    const std::size_t n = entries_.size();
    for (auto& [id, handle] : entries_) handle.cancel();
    entries_.clear();
    return n;
  }

  // Removes and raises `id`'s signal; false when no download of it runs.
  bool cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second.cancel();
    entries_.erase(it);
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, CancelHandle> entries_;
  std::map<std::string, std::weak_ptr<std::mutex>> writers_;
  std::map<std::string, std::vector<Registration>> reserved_;
};

}  // namespace pelorn::local_ai
