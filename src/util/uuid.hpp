#pragma once
#include <string>

namespace pelorn::util {

// A random (version 4) UUID as lower-case hyphenated text, e.g.
// "3f2b8c1e-9d4a-4f6b-a1c2-0e5d7f9b3a21". Record ids and credential-store key texts use it.
// Throws std::runtime_error only when the system's random source fails, which leaves nothing
// sensible to continue with.
std::string random_uuid();

}  // namespace pelorn::util
