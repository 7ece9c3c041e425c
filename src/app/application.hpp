#pragma once
// The whole application: logging, the data folder taken for this run (or the start handed over to
// the Pelorn that has it), the clean-up of a server an earlier run left behind, the application
// state, then the window and its event loop, which keeps the main thread until the process ends
// (it never returns).
#include "bridge/command_table.hpp"

namespace pelorn::app {

// `commands` is what the page may call: the application's own table, or a benchmark's extension
// of it (built into a separate binary, never into the application).
[[noreturn]] void run_application(int argc, char** argv, const bridge::CommandTable& commands);

}  // namespace pelorn::app
