#pragma once
// The wait for a freshly started engine to listen on its port.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace pelorn::local_ai {

// The pause after the `attempt`-th failed pass (counted from 0): 10 ms doubling up to 160 ms,
// then 300 ms, so a quick engine is seen at once and a slow one costs about three tries a second.
std::chrono::milliseconds backoff_delay(unsigned attempt);

struct WaitFailure {
  std::string text;
  bool port_in_use = false;  // another program answers on the port: the engine cannot have it
};

// Connects to 127.0.0.1:port until the engine itself accepts. Fails with
// "Timeout waiting for port {} to listen (waited {} seconds)" after `timeout`,
// "port {} is in use by another program" when something else answers there, and
// "llama-server exited before listening on port {} (exit code N | signal N); see <log_file>" when
// the engine ends first, "stopped while waiting for port {}" as soon as `stopped` says so.
// Connects run on the blocking pool; the pauses hold no thread.
asio::awaitable<Result<void, WaitFailure>> wait_for_port(std::uint16_t port, std::chrono::seconds timeout,
                                                         const platform::ChildProcess& engine,
                                                         const std::filesystem::path& log_file,
                                                         std::function<bool()> stopped = {});

}  // namespace pelorn::local_ai
