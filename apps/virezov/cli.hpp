// The command line of `virezov`: the table of every subcommand with its
// arguments and Russian help texts, and the parsed value `Cli`.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/parser.hpp"
#include "commands/commands.hpp"

namespace virezov {

// One alternative per subcommand, in table order (also the dispatch order).
using Command =
    std::variant<Pair, Serve, Devices, Revoke, Setup, Status, Manifest, Update, Install, Uninstall, WorldCommand, Spend,
                 Compare, Queue, Reel, ReelAnswer, ReelFix, ReelStatus, ReelRun, CastRun, DashboardCommand, Правка>;

struct Cli {
  Command command;

  // Parses the process arguments. On a parse error or a help request it prints
  // (errors and a missing subcommand's help on stderr, help on stdout) and ends
  // the process with status 2 or 0; it never reads the settings.
  static Cli parse(int argc, char** argv);
  // The same without printing or ending the process; `args[0]` names the program.
  static std::variant<Cli, cli::Exit> try_parse(std::span<const std::string> args);
  // The definition of the whole command line.
  static const cli::Command& definition();
};

}  // namespace virezov
