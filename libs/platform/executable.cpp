/*
 * Returns the running executable's absolute path. On macOS the path comes from dyld and is made
 * absolute and lexically normalized without resolving links. On Linux the /proc/self/exe link is
 * read into a buffer that grows until the path fits, and a " (deleted)" suffix is dropped when
 * lstat finds no file of the suffixed name.
 */
#include "platform/executable.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <climits>
#include <cstdint>
#include <cstdlib>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#if defined(__APPLE__)

std::filesystem::path executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    throw std::system_error(std::make_error_code(std::errc::filename_too_long), "путь к исполняемому файлу");
  // Cuts the text at the first NUL that dyld wrote, so the path carries no trailing zero bytes.
  buf.resize(buf.find('\0'));
  return std::filesystem::absolute(buf).lexically_normal();
}

#else

std::filesystem::path executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
    // readlink does not terminate the text and fills the whole buffer when it is cut short, so
    // only a count below the size proves the full path: 256 bytes filled means trying again with
    // 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st;
  if (std::string_view(buf).ends_with(kDeleted) && ::lstat(buf.c_str(), &st) != 0)
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

#endif

}  // namespace platform
