#pragma once
// Plays a recording file with asciinema (the Debian package), the player users have. Its `cat`
// opens /dev/tty, so it runs inside `script`, which gives it a terminal of its own.
#include <filesystem>
#include <string>

namespace pelorn::test {

struct Played {
  int exit_code = -1;  // -1: could not be started or did not exit normally
  std::string output;  // what the player printed, error messages included
};

Played asciinema_cat(const std::filesystem::path& file);

}  // namespace pelorn::test
