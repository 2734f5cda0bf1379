#include "platform/process.hpp"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <fstream>
#include <iterator>
#endif

namespace platform {

namespace {

// NUL-terminated strings one after another, `count` of them at most.
std::vector<std::string> split_nul(std::string_view bytes, std::size_t count = SIZE_MAX) {
  std::vector<std::string> out;
  while (out.size() < count) {
    auto end = bytes.find('\0');
    out.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> command_line(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
#if defined(__APPLE__)
  // KERN_PROCARGS2: argc, the executable path, padding NULs, then argv.
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  std::size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  std::string buf(size, '\0');
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  buf.resize(size);
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  std::string_view rest(buf);
  rest.remove_prefix(sizeof argc);
  auto path_end = rest.find('\0');
  if (argc <= 0 || path_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(path_end);
  auto args_begin = rest.find_first_not_of('\0');
  if (args_begin == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(args_begin);
  auto args = split_nul(rest, static_cast<std::size_t>(argc));
  if (args.size() != static_cast<std::size_t>(argc)) return std::nullopt;
  return args;
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  if (bytes.back() == '\0') bytes.pop_back();
  return split_nul(bytes);
#endif
}

std::optional<std::string> start_time(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
#if defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  // Wall time of the fork, kept by the kernel as it was then.
  const auto& at = info.kp_proc.p_starttime;
  return std::to_string(at.tv_sec) + "." + std::to_string(at.tv_usec);
#else
  // Field 22 of stat counts clock ticks from the boot; the boot's own id
  // keeps a process of an earlier boot from matching.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(close + 1);
  // After the name come the fields from the third (state) on; starttime is the 22nd.
  std::string_view field;
  for (int n = 3; n <= 22; ++n) {
    auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  if (!boot || !std::getline(boot, boot_id) || boot_id.empty()) return std::nullopt;
  return boot_id + ":" + std::string(field);
#endif
}

}  // namespace platform
