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

// When the process began, as a text that stays the same for the whole life of
// that process and differs for a later process given the same pid, also after
// the machine has restarted; std::nullopt when no such process exists or it may
// not be looked at. Only compared for equality; its form is the system's.
std::optional<std::string> start_time(std::uint32_t pid);

}  // namespace platform
