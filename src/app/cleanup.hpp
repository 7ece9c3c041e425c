#pragma once
// Start-up clean-up of an inference server that an earlier run left behind (the application
// has no exit step of its own, so a server it started can outlive it).
//
// The engine records the server it starts at local_ai::engine_record_path(data_dir) and removes
// the record when it stops the server itself.
#include <filesystem>

#include "platform/process.hpp"

namespace pelorn::app {

// Writes the start-up diagnostic line to standard error, then ends the recorded server if that
// pid still belongs to it (pid, start time and executable all match) and the Pelorn that started
// it is gone, and removes the record. A server whose Pelorn still runs is left to it, and a record
// that is no regular file of the user's own is not read. Nothing is ever ended by name. Never
// fails: start-up goes on whatever it finds.
platform::LeftoverOutcome end_leftover_inference_server(const std::filesystem::path& data_dir);

}  // namespace pelorn::app
