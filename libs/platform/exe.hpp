// Where the running executable lives.
#pragma once

#include <filesystem>

namespace platform {

// The absolute path of the running executable. Throws std::system_error with
// the system's text when it cannot be found.
std::filesystem::path executable_path();

}  // namespace platform
