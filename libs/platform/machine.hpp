// Machine-load figures read straight from the kernel (/proc and statvfs): the
// stand-in for the macOS tools where those are not the platform's own. Every
// figure is in bytes (resident sizes in kilobytes); a figure that cannot be read
// is 0. Nothing is cached; safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::machine {

struct Process {
  std::string name;  // the executable's file name, else the kernel's short name
  std::uint64_t rss_kb = 0;
};

struct Sample {
  std::uint64_t ram_total = 0;
  std::uint64_t ram_available = 0;   // free or reclaimable without swapping
  std::uint64_t ram_compressed = 0;  // held by the compressed swap cache
  std::uint64_t swap_used = 0;
  std::uint64_t disk_total = 0;  // the root volume
  double load = 0;               // one-minute load average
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
