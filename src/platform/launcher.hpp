#pragma once
// Starting other programs on the user's behalf: a link in its default handler, or a program the
// application does not track (a terminal). Nothing here goes through a command interpreter.
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pelorn::platform {

// Opens `uri` with the desktop's default handler for it, handing it over as one value.
// Returns once the handler has been started or refused; fails with the launcher's own text.
Result<void> open_uri(const std::string& uri);

// Shows `file` selected in the desktop's file manager (org.freedesktop.FileManager1.ShowItems on
// the session bus); where no file manager answers there, opens the file's folder with the default
// handler. The file itself is never opened or run. Fails with the launcher's text.
Result<void> show_in_folder(const std::filesystem::path& file);

// Starts argv[0] (searched in PATH) with `argv`, in a session of its own, standard input from
// /dev/null, no inherited descriptors besides standard output and error, and no tie to this
// process: nothing is kept and nothing is left to reap. Returns once the program has started or
// failed to start; a failure to execute it is reported with the system's text.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace pelorn::platform
