// A small table-driven command-line parser: commands with sub-commands,
// positionals and long options, two levels of help.
//
// A command has either sub-commands (one of which is required; a built-in
// `help [COMMAND]` is added to them) or arguments. Arguments are positionals
// (in order; the last may take one or more values), options `--name VALUE` or
// `--name=VALUE` (at most once, or repeatable with one value per occurrence)
// and flags `--name`. `-h` prints the short help, `--help` the long one: the
// long text of a command or argument where it has one, else the short text.
// Option values that start with "-" must use the "=" form. Messages, usage
// lines and headings are English; the texts in the table are shown as they are.
//
// `parse` never prints and never ends the process: it returns what was chosen,
// or what to print and with which status (0 for help, 2 for errors).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace virezov::cli {

enum class Type { Text, Path, Float, Unsigned };

struct Arg {
  enum class Form { Positional, Option, Flag };
  std::string_view id;  // key of its values in Matches
  Form form = Form::Positional;
  std::string_view value_name;  // placeholder in help; for options and flags the name is "--" + id
  Type type = Type::Text;
  bool required = false;            // positionals only
  bool many = false;                // positional: one or more values; option: repeatable
  std::string_view default_text;    // shown as "[default: …]"; the caller applies it
  std::string_view help;            // short help
  std::string_view more;            // the long help's paragraph after the short one
  std::string_view conflicts_with;  // id of a flag that may not be given with this one
};

struct Command {
  std::string_view name;
  std::string_view about;  // short help
  std::string_view more;   // the long help's paragraph after the short one
  bool hidden = false;     // parsed and run, but never listed
  std::span<const Arg> args;
  std::span<const Command> subcommands;
};

// What a successful parse chose.
struct Matches {
  std::vector<std::string_view> path;                           // names of the chosen commands below the top one
  std::map<std::string_view, std::vector<std::string>> values;  // by Arg::id; a flag has one empty value

  bool has(std::string_view id) const { return values.count(id) != 0; }
  // The first value, or `fallback` when the argument was not given.
  std::string text(std::string_view id, std::string_view fallback = {}) const;
  const std::vector<std::string>& all(std::string_view id) const;
};

// The process ends: print `text` on stdout (status 0) or stderr (otherwise).
struct Exit {
  int status;
  std::string text;
};

// `args` are the process arguments; the first only names the program.
std::variant<Matches, Exit> parse(const Command& top, std::span<const std::string> args);

// The help of `path` (names below the top command), short or long. For tests
// and the `help` sub-command; `program` names the top command.
std::string help(const Command& top, std::string_view program, std::span<const std::string_view> path, bool long_help);

// Value conversions shared by the parser's checks and the callers.
std::optional<double> to_float(std::string_view text);
std::optional<std::uint64_t> to_unsigned(std::string_view text);

}  // namespace virezov::cli
