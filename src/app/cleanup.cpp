/*
 * Prints and flushes the diagnostic line before the platform layer works from the engine's record;
 * its outcome is returned unchanged.
 */
#include "app/cleanup.hpp"

#include <cstdio>

#include "local_ai/paths.hpp"

namespace pelorn::app {

platform::LeftoverOutcome end_leftover_inference_server(const std::filesystem::path& data_dir) {
  std::fputs(">>> [INIT] Cleaning up any leftover llama-server processes...\n", stderr);
  std::fflush(stderr);
  return platform::end_leftover_process(local_ai::engine_record_path(data_dir));
}

}  // namespace pelorn::app
