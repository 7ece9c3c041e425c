#pragma once
// Local port forwards. A ForwardListener listens on a local TCP address and carries every
// connection it accepts over its own direct-tcpip channel of a live session to one remote host
// and port. The session is looked up per connection, not at the start: a forward outlives its
// session, and connections accepted after the session ended are closed at once without data.
// Connections are independent of their listener: stopping a forward leaves them running.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ssh/error.hpp"
#include "ssh/registry.hpp"

namespace pelorn::ssh {

// The kernel's queue of connections not yet accepted.
inline constexpr int kForwardBacklog = 128;

class ForwardListener : public std::enable_shared_from_this<ForwardListener> {
 public:
  // Binds local_host:local_port and starts accepting. A literal IP address is used as it is; a
  // name is resolved (on the blocking pool) and its addresses tried in order, the first that
  // binds winning. Failures are Io with the system's or the resolver's text ("could not resolve
  // to any address" when it found none); nothing is left listening then.
  static asio::awaitable<SshResult<std::shared_ptr<ForwardListener>>> start(SessionRegistry& sessions,
                                                                            std::string local_host,
                                                                            std::uint16_t local_port,
                                                                            std::string session_id,
                                                                            std::string remote_host,
                                                                            std::uint16_t remote_port);

  // Closes the listening socket; connections already accepted go on to their own end. Any thread.
  void stop();
  // Where it listens (the port the system chose when 0 was asked for).
  asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }

  ForwardListener(const ForwardListener&) = delete;
  ForwardListener& operator=(const ForwardListener&) = delete;

 private:
  using Strand = asio::strand<asio::io_context::executor_type>;
  ForwardListener(SessionRegistry& sessions, Strand strand, std::string session_id, std::string remote_host,
                  std::uint16_t remote_port);
  // Holds the listener alive while it accepts.
  static asio::awaitable<void> accept_loop(std::shared_ptr<ForwardListener> self);

  SessionRegistry& sessions_;
  Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  std::string session_id_;
  std::string remote_host_;
  std::uint16_t remote_port_;
};

// The running forwards by the id their starter chose (which need not be a rule's id).
class ForwardRegistry {
 public:
  ForwardRegistry() = default;
  ForwardRegistry(const ForwardRegistry&) = delete;
  ForwardRegistry& operator=(const ForwardRegistry&) = delete;
  // No listener outlives the state that its connections look sessions up in.
  ~ForwardRegistry();

  // Registers `forward` under `id` and answers the forward it replaced (or null), which the
  // caller stops once the registry is no longer locked.
  std::shared_ptr<ForwardListener> put(const std::string& id, std::shared_ptr<ForwardListener> forward);
  // Removes and answers the forward, or null.
  std::shared_ptr<ForwardListener> take(const std::string& id);
  std::shared_ptr<ForwardListener> find(const std::string& id) const;
  // Removes and answers every forward.
  std::map<std::string, std::shared_ptr<ForwardListener>> take_all();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ForwardListener>> forwards_;
};

}  // namespace pelorn::ssh
