#pragma once
// The exchange between a later start and the Pelorn that holds the data folder, over the Unix
// socket beside the folder's lock: the later start sends "present <startup id>" and a line feed,
// and the holder brings its window to the front and answers "presented", or "no window" once its
// window is gone.
//
// The holder serves every connection at once, so connections that say nothing (or nonsense) hold
// no later start up; a later start's connect and read end by its deadline, and what it then says
// is as far as it got: no connection taken, a request not read, or a window that did not answer.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace pelorn::platform::hand_over {

inline constexpr const char* kSocketFile = "pelorn.sock";

enum class Asked {
  Presented,   // the holder has asked for its window to come to the front
  NoListener,  // nothing listens on the socket (or it is another user's)
  Ending,      // the holder closed the connection, or has no window: it is going
  Silent,      // it read the request, but its window did not answer by the deadline
  Busy,        // it did not take the connection, or did not read the request, by the deadline
};

struct Answer {
  Asked asked;
  pid_t pid = 0;  // the holder's, when it was reached
  std::string detail;
};

Answer ask_to_present(int dir_fd, const std::string& startup_id, std::chrono::steady_clock::time_point deadline);

// Whether `id` can travel in a request: a short line without spaces or control bytes.
bool fits_a_request(std::string_view id);

// Answers later starts from a thread of its own until it is destroyed.
class Server {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Present = std::function<bool(const std::string& startup_id)>;

  // Listens on the socket in the folder at `dir_fd`, which only its owner can reach, replacing
  // one that a holder that crashed left there.
  static Result<std::unique_ptr<Server>> open(int dir_fd);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // From now on each request is answered: `post` hands work to the thread that owns the window,
  // and there `present` brings the window to the front. Requests that came before wait for it.
  void serve(Post post, Present present);

  struct State;
  explicit Server(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace pelorn::platform::hand_over
