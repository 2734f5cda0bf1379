// Reading the process environment. A variable set to the empty string is set.
#pragma once

#include <optional>
#include <string>

namespace platform {

std::optional<std::string> env(const char* name);
// Set and not empty.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace platform
