#pragma once
// A flood of connections to a Unix socket that never send a request: some stay open and say
// nothing, some send a line that is no request or bytes without a line end, and new ones keep
// arriving in place of the oldest, as a process of the same user that keeps reconnecting would.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace pelorn::test {

class ConnectionFlood {
 public:
  // Opens `open` connections to `socket` (those its queue has no room for are tried again) and,
  // from a thread of its own, keeps replacing the oldest with a new one until it is destroyed.
  ConnectionFlood(const std::filesystem::path& socket, std::size_t open);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Connections made so far, for a failure message.
  std::size_t made() const { return made_; }

 private:
  void run(std::filesystem::path socket, std::size_t open);

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> made_{0};
  std::thread thread_;
};

}  // namespace pelorn::test
