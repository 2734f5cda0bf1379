// The file of the running program, as the operating system reports it.
#pragma once

#include <filesystem>

namespace platform {

// The absolute path the running executable was started from. Throws
// std::system_error when the system cannot tell.
//
// Linux reports the path through /proc/self/exe; once the file at that path
// has been replaced by a rename (a self-update does that), the kernel appends
// " (deleted)" to it. The path the program was started under is what callers
// want (it holds the program's current version), so the suffix is dropped
// whenever the reported name itself does not exist.
std::filesystem::path executable_path();

}  // namespace platform
