// Where this machine's load figures come from. On macOS they are the system
// tools' text output (`sysctl`, `vm_stat`, `df`, `ps`): `system_tools` gives the
// means to run them and the caller parses what they print. Elsewhere
// `system_tools` is empty and the figures are read straight from the kernel
// (/proc and statvfs), the stand-in for those tools: every figure in bytes
// (resident sizes in kilobytes), a figure that cannot be read 0. Nothing is
// cached; safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::machine {

// Runs a system tool: its standard output, or std::nullopt when it cannot be
// started or has not ended within the limit (it is then killed).
using Tool =
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// Runs `program` (looked up on PATH) with `args`: its standard output with
// invalid UTF-8 replaced by U+FFFD, whatever its exit status; standard error is
// thrown away and standard input is empty. std::nullopt when it cannot be
// started or does not end within `limit`.
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds tool_limit{5000};

// The platform's own tools, run through `run_tool` with `tool_limit` each:
// set on macOS, where they are the source of every figure; empty elsewhere.
std::optional<Tool> system_tools();

struct Process {
  std::string name;  // the executable's file name, else the kernel's short name
  std::uint64_t rss_kb = 0;
};

struct Sample {
  std::uint64_t ram_total = 0;
  std::uint64_t ram_available = 0;   // free or reclaimable without swapping
  std::uint64_t ram_compressed = 0;  // held by the compressed swap cache
  std::uint64_t swap_used = 0;
  std::uint64_t disk_total = 0;    // the root volume
  double load = 0;                 // one-minute load average
  std::vector<Process> processes;  // user-space processes, in /proc order
};

// std::nullopt when the memory size cannot be read.
std::optional<Sample> sample();

// Bytes available to an unprivileged user on the volume of `path`.
std::optional<std::uint64_t> available(const std::filesystem::path& path);

// The figures of a /proc/meminfo text that `sample` uses, in bytes.
struct Meminfo {
  std::optional<std::uint64_t> total;
  std::uint64_t available = 0;
  std::uint64_t compressed = 0;
  std::uint64_t swap_used = 0;
};
Meminfo parse_meminfo(std::string_view text);

// Running user-space processes with their resident size; kernel threads and
// processes that end while being read are left out.
std::vector<Process> processes();

}  // namespace platform::machine
