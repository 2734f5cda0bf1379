// `uninstall`: the daemon leaves the autostart.
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "commands/autostart.hpp"
#include "commands/commands.hpp"
#include "common/files.hpp"
#include "common/out.hpp"
#include "platform/launchd.hpp"

namespace virezov {

void uninstall(const Paths& paths) {
  const auto plist = autostart::plist_path(paths.launchd_home);
  try {
    platform::launchd::launchctl({"unload", plist.string()});
  } catch (const std::exception&) {
  }
  // No entry is what we want; an entry that stays must not be reported gone.
  if (::unlink(plist.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    throw std::runtime_error(
        fmt::format("файл автозапуска не удалился: {}: {}", common::files::display(plist), std::strerror(e)));
  }
  common::out::line("мозг убран из автозапуска");
}

}  // namespace virezov
