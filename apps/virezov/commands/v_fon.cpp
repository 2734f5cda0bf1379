// `в_фон`: a runner of a shoot or a casting started as a detached process of
// this same executable. The command that starts it returns at once; the
// runner writes what it prints into the folder's `съёмка.log`, where the agent
// reads it back (`reel-status` names the log).
#include <cerrno>
#include <fcntl.h>
#include <system_error>

#include "commands/commands.hpp"
#include "common/child.hpp"
#include "common/fd.hpp"
#include "platform/exe.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"

namespace virezov {

fs::path в_фон(const fs::path& folder, std::string_view subcommand) {
  const fs::path log = folder / zizada_vazuvora::shoot::layout::kЖурнал;
  // Made here rather than by the start, which would make a missing file
  // private: the log is the person's to read, like the rest of the folder.
  common::Fd made = common::Fd::open(log, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (!made) throw std::system_error(errno, std::generic_category(), log.string());
  made.reset();

  common::child::Command cmd;
  cmd.program = platform::executable_path().string();
  cmd.args = {std::string(subcommand), folder.string()};
  // Nothing of this process reaches the runner but its environment: the null
  // device for input, the log for both outputs (one open file, appended to,
  // so their lines keep the order written), and no other descriptor, so a
  // lock this command holds is never held on by the runner.
  cmd.in = common::child::Stdio::Null;
  cmd.out = common::child::Stdio::File;
  cmd.err = common::child::Stdio::File;
  cmd.file = log;
  cmd.own_group = true;
  // Let go at once: the runner outlives this command, and its exit status is
  // nobody's to collect.
  common::child::spawn(cmd).release();
  return log;
}

}  // namespace virezov
