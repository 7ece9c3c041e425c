#pragma once
// Everything about the application that is fixed when it is built: identity, the one window and
// its settings, the default window icon. The permissions and the asset table are compiled in.
#include "platform/shell.hpp"

namespace pelorn::app {

platform::ShellConfig build_context(bool automation);

}  // namespace pelorn::app
