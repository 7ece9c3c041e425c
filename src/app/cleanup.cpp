#include "app/cleanup.hpp"

#include <cstdio>

namespace pelorn::app {

std::filesystem::path inference_server_record_path(const std::filesystem::path& data_dir) {
  return data_dir / "bin" / "llama-server.pid";
}

platform::LeftoverOutcome end_leftover_inference_server(const std::filesystem::path& data_dir) {
  std::fputs(">>> [INIT] Cleaning up any leftover llama-server processes...\n", stderr);
  std::fflush(stderr);
  return platform::end_leftover_process(inference_server_record_path(data_dir));
}

}  // namespace pelorn::app
