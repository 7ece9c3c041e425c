#pragma once
// The process's memory allocator.

namespace pelorn::platform {

// Gives the pages the allocator holds free back to the system, wherever they lie in its heaps (a
// freed block below one still in use as well). Takes each of the allocator's heaps in turn, and
// the threads allocating from it wait meanwhile: call it where nobody waits on the caller.
void release_free_memory();

}  // namespace pelorn::platform
