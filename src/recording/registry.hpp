#pragma once
// The running recordings by session id. The lock is held only for the map operation, never
// across a suspension or a file write.
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "recording/recorder.hpp"

namespace pelorn::recording {

class RecordingRegistry {
 public:
  // A recording already running for the id is discarded unwritten.
  void put(const std::string& session_id, Recorder recorder) {
    std::unique_lock lock(mu_);
    recorders_.insert_or_assign(session_id, std::move(recorder));
  }
  // Removes and answers the id's recording, or nullopt.
  std::optional<Recorder> take(const std::string& session_id) {
    std::unique_lock lock(mu_);
    auto it = recorders_.find(session_id);
    if (it == recorders_.end()) return std::nullopt;
    Recorder recorder = std::move(it->second);
    recorders_.erase(it);
    return recorder;
  }
  // Removes and answers every recording.
  std::map<std::string, Recorder> take_all() {
    std::unique_lock lock(mu_);
    return std::exchange(recorders_, {});
  }
  bool contains(const std::string& session_id) const {
    std::shared_lock lock(mu_);
    return recorders_.contains(session_id);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Recorder> recorders_;
};

}  // namespace pelorn::recording
