#include "local_ai/diagnostics.hpp"

#include <cstdio>
#include <string>

namespace pelorn::local_ai {

void progress_line(std::string_view line) {
  // One write per line, so lines from several threads never interleave.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace pelorn::local_ai
