// How loaded the machine is: memory, swap, disk, load average and the programs
// holding the most memory, taken afresh at every call (no state).
//
// Where the platform has the system tools (`sysctl`, `vm_stat`, `df`, `ps`:
// macOS), the figures come from them, read by the parsers below; every tool
// call has a time limit, so a hanging tool costs at most that. Elsewhere the
// platform layer reads the same figures from the kernel (platform/machine.hpp). Either way a failed figure is
// 0 (0.0 for the load, an empty list for `top`); only a machine whose memory size
// cannot be read gives no snapshot at all.
//
// Units: MB is 2^20 bytes and GB 2^30 bytes; every conversion truncates.
// Thread-safety: nothing is shared; calls may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "platform/machine.hpp"

namespace dedivu_duze::hardware {

struct Занятость {
  std::uint64_t ram_total_mb = 0;
  std::uint64_t ram_used_mb = 0;        // total minus what is free or reclaimable
  std::uint64_t ram_compressed_mb = 0;  // held by the memory compressor
  std::uint64_t swap_used_mb = 0;
  std::uint64_t disk_total_gb = 0;  // the data volume
  std::uint64_t disk_free_gb = 0;   // available on the home folder's volume
  double load = 0;                  // one-minute load average
  // At most five (program name, resident MB), largest first.
  std::vector<std::pair<std::string, std::uint64_t>> top;

  bool operator==(const Занятость&) const = default;
};

// {"disk_free_gb", "disk_total_gb", "load", "ram_compressed_mb", "ram_total_mb",
//  "ram_used_mb", "swap_used_mb", "top": [[name, MB], ...]}; a load that is not
// finite is null.
common::json::Json to_json(const Занятость& z);

// This machine's snapshot, the disk figures of the volume holding `home`;
// std::nullopt when the memory size cannot be read.
// Blocking: runs the tools one after another (macOS) or reads /proc.
std::optional<Занятость> занятость(const std::filesystem::path& home);

// Space available on the volume holding `path`, in GB; 0 when unknown.
std::uint64_t free_space_gb(const std::filesystem::path& path);

// --- The macOS tools route, usable anywhere with the tools (or fakes) at hand.

// Runs a system tool: its standard output, or std::nullopt when it cannot be
// started or has not ended within the limit (it is then killed).
using Tool = platform::machine::Tool;

using platform::machine::tool_limit;

// `platform::machine::run_tool`: its standard output with invalid UTF-8
// replaced by U+FFFD, or std::nullopt when it cannot be started or does not end
// within `limit`.
std::optional<std::string> строка(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = tool_limit);

// The snapshot from the tools' output: memory size, vm_stat, swap, load, the
// data volume's size, the home folder's free space and the top programs.
std::optional<Занятость> from_tools(const Tool& tool, const std::string& home);

// --- Parsers of the tools' output (exposed for tests).

// An unsigned decimal with at most one leading "+", nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// `sysctl -n hw.memsize`: bytes, after trimming white space.
std::optional<std::uint64_t> memsize(std::string_view text);
// The "page size of N" of vm_stat's first line; 16384 when it is not there.
std::uint64_t page_size(std::string_view vm_stat);
// The number on the first vm_stat line that begins with `label`; 0 when absent
// or unreadable.
std::uint64_t page_count(std::string_view vm_stat, std::string_view label);
// `sysctl -n vm.swapusage`: the "used =" figure in MB (only an "M" unit reads).
std::uint64_t swap_used_mb(std::string_view text);
// `sysctl -n vm.loadavg`: the first number after the opening braces.
double load(std::string_view text);
// `df -k PATH`: field `index` (0-based) of the line after the header, in
// 1024-byte blocks; std::nullopt when missing or not a number.
std::optional<std::uint64_t> df_field(std::string_view df, std::size_t index);
// `ps -A -o rss=,comm=`: the heaviest programs.
std::vector<std::pair<std::string, std::uint64_t>> прожорливые(std::string_view ps);

// Sums resident kilobytes (each process truncated to MB first) by exact program
// name in order of first appearance, sorts by MB (stable, largest first) and
// keeps five.
std::vector<std::pair<std::string, std::uint64_t>> heaviest(
    const std::vector<std::pair<std::string, std::uint64_t>>& name_kb);

}  // namespace dedivu_duze::hardware
