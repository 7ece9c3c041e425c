#include "support/connection_flood.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include "util/unique_fd.hpp"

namespace pelorn::test {

namespace {

using util::UniqueFd;

// A connection in the socket's queue, or none when the queue is full (or nothing listens).
UniqueFd connect_to(const sockaddr_un& address) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

}  // namespace

ConnectionFlood::ConnectionFlood(const std::filesystem::path& socket, std::size_t open)
    : thread_([this, socket, open] { run(socket, open); }) {
  // The first `open` are there before the test goes on.
  for (int i = 0; i < 5000 && made_ < open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ConnectionFlood::~ConnectionFlood() {
  stop_ = true;
  thread_.join();
}

void ConnectionFlood::run(std::filesystem::path socket, std::size_t open) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  std::deque<UniqueFd> held;
  const std::string not_a_request = "hello\n";
  const std::string no_line_end(3000, 'x');
  while (!stop_) {
    UniqueFd fd = connect_to(address);
    if (!fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // One in ten says something that is no request; the rest say nothing at all.
    const std::size_t n = made_++;
    if (n % 10 == 3) (void)::send(fd.get(), not_a_request.data(), not_a_request.size(), MSG_NOSIGNAL);
    if (n % 10 == 7) (void)::send(fd.get(), no_line_end.data(), no_line_end.size(), MSG_NOSIGNAL);
    held.push_back(std::move(fd));
    if (held.size() > open) held.pop_front();
    // Once all are open, a new one every millisecond or so.
    if (made_ >= open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace pelorn::test
