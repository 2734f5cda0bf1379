/*
 * Samples the machine: total and available RAM, compressed memory and used swap from
 * /proc/meminfo, the root disk's size, the one-minute load, and each process's resident memory
 * from /proc. The readers return nothing or skip an entry instead of throwing, so a vanished
 * process or an unreadable file only shrinks the sample. Byte counts use saturating
 * multiplication.
 */
#include "platform/machine.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include "common/child.hpp"
#include "common/unicode.hpp"

namespace platform::machine {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // nullopt when the file cannot be opened or a read fails; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace becomes empty.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only leading digits are read; no digits, or a value beyond 64 bits, gives nullopt.
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  // Clamps to UINT64_MAX instead of wrapping, so a huge kB figure times 1024 cannot come out
  // small.
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t page_size() {
  long p = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell; 4096 is used then.
  return p > 0 ? static_cast<std::uint64_t>(p) : 4096;
}

}  // namespace

Meminfo parse_meminfo(std::string_view text) {
  // "Name:   12345 kB" per line.
  std::optional<std::uint64_t> total, available, free, inactive, zswap, swap_total, swap_free;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line with no newline is still read, and the loop ends after it.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = trim(line.substr(colon + 1));
    // The number is the first word after the colon: "MemTotal:   16384 kB" gives 16384, stored as
    // 16777216 bytes.
    auto kb = number(rest.substr(0, rest.find(' ')));
    if (!kb) continue;
    std::uint64_t bytes = sat_mul(*kb, 1024);
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "Inactive") inactive = bytes;
    else if (key == "Zswap") zswap = bytes;
    else if (key == "SwapTotal") swap_total = bytes;
    else if (key == "SwapFree") swap_free = bytes;
  }
  Meminfo m;
  m.total = total;
  // Kernels before 3.14 have no MemAvailable: free plus inactive pages is the
  // older estimate of the same thing.
  m.available = available ? *available : free.value_or(0) + inactive.value_or(0);
  m.compressed = zswap.value_or(0);
  // Left unset when either swap figure is missing or free exceeds total, instead of wrapping below
  // zero.
  if (swap_total && swap_free && *swap_total >= *swap_free) m.swap_used = *swap_total - *swap_free;
  return m;
}

std::vector<Process> processes() {
  std::vector<Process> out;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec), end;
  // An unreadable /proc gives an empty list; an error while iterating ends the list with the
  // processes found so far.
  if (ec) return out;
  // Turns resident pages into kB: with 4096-byte pages page_kb is 4, so 1000 pages give 4000.
  const std::uint64_t page_kb = page_size() / 1024;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string pid = it->path().filename().string();
    // Only entries named by digits alone are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // statm: size resident shared text lib data dt, in pages. Kernel threads
    // have no address space: size 0.
    auto statm = slurp(it->path() / "statm");
    // A process that ends between listing and reading is skipped.
    if (!statm) continue;
    std::string_view s = *statm;
    auto size = number(s.substr(0, s.find(' ')));
    if (!size || *size == 0) continue;
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view r = s.substr(sp + 1);
    auto resident = number(r.substr(0, r.find(' ')));
    if (!resident) continue;

    // The executable's file name like `ps -o comm` shows it on macOS; another
    // user's process hides its executable, so its short name stands in.
    std::string name;
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec) {
      name = exe.filename().string();
      constexpr std::string_view deleted = " (deleted)";
      // The length check keeps a name that is nothing but the suffix.
      if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    } else if (auto comm = slurp(it->path() / "comm")) {
      // trim drops the newline that comm ends with.
      name = std::string(trim(*comm));
    } else {
      continue;
    }
    out.push_back({std::move(name), sat_mul(*resident, page_kb)});
  }
  return out;
}

std::optional<std::uint64_t> available(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  return sat_mul(st.f_bavail, st.f_frsize);
}

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
  namespace child = common::child;
  child::Command cmd;
  cmd.program = program;
  cmd.args = args;
  // Only standard output is captured; the tool reads no input and its errors are discarded.
  cmd.in = child::Stdio::Null;
  cmd.out = child::Stdio::Pipe;
  cmd.err = child::Stdio::Null;
  try {
    auto done = child::run(cmd, {.limit = limit});
    // Output cut short by the limit is not a reading of the tool.
    if (done.timed_out) return std::nullopt;
    return common::unicode::lossy(done.out);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<Tool> system_tools() {
#if defined(__APPLE__)
  return Tool([](const std::string& program, const std::vector<std::string>& args) {
    return run_tool(program, args, tool_limit);
  });
#else
  // Elsewhere no external tools are run.
  return std::nullopt;
#endif
}

std::optional<Sample> sample() {
  auto meminfo = slurp("/proc/meminfo");
  if (!meminfo) return std::nullopt;
  Meminfo m = parse_meminfo(*meminfo);
  // Without MemTotal there is no sample at all.
  if (!m.total) return std::nullopt;

  Sample s;
  s.ram_total = *m.total;
  s.ram_available = m.available;
  s.ram_compressed = m.compressed;
  s.swap_used = m.swap_used;
  // When statvfs fails, disk_total is left as it is, as is load when getloadavg fails.
  if (struct statvfs st{}; ::statvfs("/", &st) == 0) s.disk_total = sat_mul(st.f_blocks, st.f_frsize);
  if (double avg[1]; ::getloadavg(avg, 1) == 1) s.load = avg[0];
  s.processes = processes();
  return s;
}

}  // namespace platform::machine
