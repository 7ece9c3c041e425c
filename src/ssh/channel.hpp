#pragma once
// The channel task: the one user of a session's shell channel. It sends the shell's output to the
// page, reports the shell's end, and carries the session's commands (keystrokes, size changes,
// stop) to the channel in the order they were sent.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/app_handle.hpp"
#include "ssh/connection.hpp"

namespace pelorn::ssh {

struct SessionCommand {
  enum class Kind { Data, Resize, Close };
  Kind kind;
  std::vector<std::uint8_t> data;  // Data
  std::uint32_t cols = 0;          // Resize
  std::uint32_t rows = 0;

  static SessionCommand bytes(std::vector<std::uint8_t> d) { return {Kind::Data, std::move(d)}; }
  static SessionCommand resize(std::uint32_t c, std::uint32_t r) { return {Kind::Resize, {}, c, r}; }
  static SessionCommand close() { return {Kind::Close, {}}; }
};

// The session's unbounded command queue. Sending never waits; it fails only once the task has
// ended. Any thread may send; the task receives on the connection's strand.
class CommandQueue {
 public:
  explicit CommandQueue(std::weak_ptr<Connection> conn) : conn_(std::move(conn)) {}
  // false: the channel task has ended.
  bool send(SessionCommand command);
  // Dropping the sending end: the task ends once it has handled what was sent before.
  void close_sender();

  // The task's side.
  std::optional<SessionCommand> try_receive();
  bool sender_closed() const;
  void close_receiver();

 private:
  mutable std::mutex mu_;
  std::deque<SessionCommand> commands_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::weak_ptr<Connection> conn_;
};

// Touched on the connection's strand only.
struct ChannelTaskState {
  bool done = false;
};

struct ChannelLink {
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<ChannelTaskState> task;
};

// Spawns the task on the shell channel's connection. `app` outlives every task.
ChannelLink start_channel_task(std::unique_ptr<Channel> shell, bridge::AppHandle& app, std::string session_id);

// Opens a session channel with a pseudo-terminal of cols x rows ("xterm-256color") and a shell.
// On the connection's owner (spawns there itself).
asio::awaitable<SshResult<std::unique_ptr<Channel>>> open_shell(std::shared_ptr<Connection> conn, std::uint32_t cols,
                                                                std::uint32_t rows);

}  // namespace pelorn::ssh
