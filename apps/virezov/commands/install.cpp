// `install`: the daemon starts at login and again whenever it ends.
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/autostart.hpp"
#include "commands/commands.hpp"
#include "common/files.hpp"
#include "common/out.hpp"
#include "platform/exe.hpp"
#include "platform/launchd.hpp"
#include "platform/product.hpp"

namespace virezov {

void install(const Paths& paths) {
  namespace files = common::files;
  const auto exe = platform::executable_path();
  const auto plist = autostart::plist_path(paths.launchd_home);
  files::ensure_dir(plist.parent_path(), 0777);
  const std::string log = autostart::log_path(paths.launchd_home);
  files::write_atomic(plist, platform::launchd::agent_plist(platform::product_id, {files::display(exe), "serve"}, log));

  // A job that was not loaded makes unload complain; whatever it says, the load decides.
  try {
    platform::launchd::launchctl({"unload", plist.string()});
  } catch (const std::exception&) {
  }
  auto loaded = platform::launchd::launchctl({"load", "-w", plist.string()});
  if (!loaded.success()) throw std::runtime_error(fmt::format("launchctl не принял службу: {}", loaded.describe()));

  common::out::line("мозг в автозапуске: {}", files::display(plist));
  common::out::line("журнал: {}", log);
  common::out::line("остановить насовсем: virezov uninstall");
}

}  // namespace virezov
