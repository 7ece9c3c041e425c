/*
 * Runs the player in a child process, gathers its stdout and stderr through one pipe until end of
 * file, then reaps it for the exit code.
 */
#include "support/asciinema.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace pelorn::test {

Played asciinema_cat(const std::filesystem::path& file) {
  Played out;
  // `script` hands the command to a shell: the path goes in single quotes (test paths hold none).
  const std::string command = "asciinema cat '" + file.string() + "'";
  // With -e, script exits with the command's own status, so exit_code is the player's.
  std::vector<char*> args{const_cast<char*>("script"), const_cast<char*>("-qec"), const_cast<char*>(command.c_str()),
                          const_cast<char*>("/dev/null"), nullptr};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so descriptors 1 and 2 outlive exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc == 0) {
    char buffer[4096];
    // End of file needs every write end closed, the parent's included; draining before waitpid
    // keeps a full pipe from blocking the child.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  }
  ::close(pipe_fds[0]);
  return out;
}

}  // namespace pelorn::test
