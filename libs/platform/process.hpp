// What the system tells about another process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The arguments a process was started with (argv[0] first), as the kernel keeps
// them; std::nullopt when the process does not exist, has none (a kernel thread,
// a zombie) or may not be looked at by this user.
std::optional<std::vector<std::string>> command_line(std::uint32_t pid);

}  // namespace platform
