// The system's temporary folder, where calls make their private scratch
// folders. Read from the environment at every call, like the other folder
// rules of the settings module; libraries get it from their caller.
#pragma once

#include <filesystem>

namespace dedivu_duze::config {

// TMPDIR when set and not empty, else "/tmp". Creates nothing and cannot fail.
std::filesystem::path temp_dir();

}  // namespace dedivu_duze::config
