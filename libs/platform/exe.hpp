// Where the running executable lives.
#pragma once

#include <filesystem>

namespace platform {

// The absolute path of the running executable. Throws std::system_error with
// the system's text when it cannot be found.
//
// Linux reports the path through /proc/self/exe; once the file at that path
// has been replaced by a rename (a self-update does that), the kernel appends
// " (deleted)" to it. The path the program was started under is what callers
// want (it holds the program's current version), so the suffix is dropped
// whenever the reported name itself does not exist.
std::filesystem::path executable_path();

}  // namespace platform
