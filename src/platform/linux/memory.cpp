#include "platform/memory.hpp"

#include <malloc.h>

namespace pelorn::platform {

// glibc's trim walks every arena and hands back the free pages inside it, not only its top.
void release_free_memory() { malloc_trim(0); }

}  // namespace pelorn::platform
