// Fuzz target: the command line of `virezov`. The input is the argument list
// after the program's name, cut at NUL bytes. The parser never throws: it
// gives help (status 0) or an error (status 2, "error: ..." with the usage),
// or what was chosen. A choice is written back as a plain command line (each
// option as --name=value, then "--" and the positionals) and parsed again to
// the same choice, and it builds the command record without a fault.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "fuzz_check.hpp"

namespace {
namespace cli = virezov::cli;

const cli::Command* find(const cli::Command& c, std::string_view name) {
  for (const auto& s : c.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<std::string> write_back(const cli::Matches& m) {
  const cli::Command* c = &virezov::Cli::definition();
  std::vector<std::string> args{"virezov"};
  for (auto name : m.path) {
    c = find(*c, name);
    fuzz::check(c != nullptr, "a chosen command is not in the table");
    args.emplace_back(name);
  }
  for (const auto& a : c->args) {
    if (a.form == cli::Arg::Form::Positional || !m.has(a.id)) continue;
    if (a.form == cli::Arg::Form::Flag) args.push_back("--" + std::string(a.id));
    else
      for (const auto& v : m.all(a.id)) args.push_back("--" + std::string(a.id) + "=" + v);
  }
  args.emplace_back("--");
  for (const auto& a : c->args)
    if (a.form == cli::Arg::Form::Positional)
      for (const auto& v : m.all(a.id)) args.push_back(v);
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"virezov"};
  if (size > 0)
    for (auto a : fuzz::split(fuzz::text(data, size))) args.emplace_back(a);

  auto parsed = cli::parse(virezov::Cli::definition(), args);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    fuzz::check(exit->status == 0 || exit->status == 2, "an exit status other than 0 or 2");
    fuzz::check(!exit->text.empty(), "an exit with nothing to print");
    if (exit->status == 2 && exit->text.starts_with("error: "))
      fuzz::check(exit->text.ends_with("For more information, try '--help'."), "an error without its hint");
    fuzz::check(std::holds_alternative<cli::Exit>(virezov::Cli::try_parse(args)), "the table parses otherwise");
    return 0;
  }
  const auto& m = std::get<cli::Matches>(parsed);
  fuzz::check(!m.path.empty(), "a choice without a command");
  auto again = cli::parse(virezov::Cli::definition(), write_back(m));
  auto* m2 = std::get_if<cli::Matches>(&again);
  fuzz::check(m2 && m2->path == m.path && m2->values == m.values, "a choice written back parses otherwise");
  fuzz::check(std::holds_alternative<virezov::Cli>(virezov::Cli::try_parse(args)), "a choice does not build");
  return 0;
}
