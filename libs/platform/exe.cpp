/*
 * Finds the running executable's absolute path. On macOS it asks dyld and resolves the answer with
 * canonical; on Linux it reads the /proc/self/exe link and strips a " (deleted)" suffix when no
 * file of that suffixed name exists. Any failure becomes std::system_error.
 */
#include "platform/exe.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace platform {

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // Called with a null buffer, this only stores the size it needs in `size`; the extra zeroed byte
  // keeps the text terminated.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) throw std::system_error(ENAMETOOLONG, std::generic_category());
  std::error_code ec;
  auto path = std::filesystem::canonical(buf.data(), ec);
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  constexpr std::string_view kDeleted = " (deleted)";
  if (!ec && path.native().ends_with(kDeleted) && !std::filesystem::exists(std::filesystem::symlink_status(path)))
    path = path.native().substr(0, path.native().size() - kDeleted.size());
#endif
  if (ec) throw std::system_error(ec);
  return path;
}

}  // namespace platform
