/*
 * Parses a command line against a constant tree of `Command` and `Arg`, and renders help from the
 * same tree. `Parser::run` reads the tokens once: it descends into sub-commands, reads `--`
 * options through `option`, fills positionals in table order and checks each value in
 * `check_value`. `finish` then enforces required positionals and conflicts, and answers the
 * built-in `help`. Each outcome is either `Matches`, the chosen path with values by argument id,
 * or an `Exit` carrying a status and the text to print. Error texts end with the usage and a
 * pointer to `--help`, and every `help` entry in the tree is answered by `help_request`.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"

namespace virezov::cli {

namespace {

// `help` takes one optional positional: the sub-command to describe.
constexpr Arg kHelpArgs[] = {{.id = "command", .value_name = "COMMAND"}};
// Added to every command that has sub-commands.
constexpr Command kHelpCommand{
    .name = "help", .about = "Print this message or the help of the given subcommand(s)", .args = kHelpArgs};

// Display width: Cyrillic letters take one column like Latin ones, so counting
// code points (not bytes) keeps the help columns aligned.
std::size_t width(std::string_view s) { return common::unicode::length(s); }

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const auto d = common::unicode::decode(s);
    out.push_back(d.code);
    s.remove_prefix(d.length);
  }
  return out;
}

// Edit distance over code points, using a single row. `diag` holds the previous row's value at j-1
// before it is overwritten. For example, "stats" against "status" is 1: one inserted "u".
std::size_t edit_distance(std::string_view a, std::string_view b) {
  auto x = code_points(a), y = code_points(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// The closest candidate, when it is close enough to be what was meant.
std::optional<std::string_view> similar(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> best;
  // Only distances 0 to 2 qualify, and a distance must also be smaller than the word's length:
  // "stats" to "status" (1) gets a tip, while "x" matches only itself. Because the comparison is
  // strict, a tie keeps the earlier candidate.
  std::size_t best_d = 3;
  for (auto c : candidates) {
    std::size_t d = edit_distance(word, c);
    if (d < best_d && d < width(word)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

bool is_named(const Arg& a) { return a.form != Arg::Form::Positional; }

// Labels as help and errors show them: "--auto", "--world <WORLD>", then "<NAME>" for a required
// positional, "[SCRIPT]" for an optional one, and "<NAMES>..." for `many`.
std::string arg_label(const Arg& a) {
  switch (a.form) {
    case Arg::Form::Flag: return fmt::format("--{}", a.id);
    case Arg::Form::Option: return fmt::format("--{} <{}>", a.id, a.value_name);
    case Arg::Form::Positional: break;
  }
  std::string s = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  if (a.many) s += "...";
  return s;
}

// The sub-commands a command accepts, the built-in `help` last.
std::vector<const Command*> children(const Command& c) {
  std::vector<const Command*> out;
  if (c.subcommands.empty()) return out;
  for (const auto& s : c.subcommands) out.push_back(&s);
  out.push_back(&kHelpCommand);
  return out;
}

const Command* child(const Command& c, std::string_view name) {
  for (const Command* s : children(c))
    if (s->name == name) return s;
  return nullptr;
}

bool has_long_text(const Command& c) {
  return !c.more.empty() || std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) { return !a.more.empty(); });
}

// With sub-commands the line ends at " <COMMAND>" and no arguments are shown. "[OPTIONS]" appears
// only if the command declares a named argument; the built-in -h does not count.
std::string usage(std::string_view program, std::span<const std::string_view> path, const Command& c) {
  std::string u = fmt::format("Usage: {}", program);
  for (auto p : path) u += fmt::format(" {}", p);
  if (!c.subcommands.empty()) return u.append(" <COMMAND>");
  if (std::any_of(c.args.begin(), c.args.end(), is_named)) u += " [OPTIONS]";
  for (const auto& a : c.args)
    if (!is_named(a)) u += fmt::format(" {}", arg_label(a));
  return u;
}

// The period ends `first` and a blank line sets `more` off as its own paragraph.
std::string joined(std::string_view first, std::string_view more) {
  if (more.empty()) return std::string(first);
  return fmt::format("{}.\n\n{}", first, more);
}

struct Row {
  std::string left;
  std::string text;
};

// Width counts code points, so Cyrillic and Latin labels line up alike.
std::size_t column(const std::vector<Row>& rows) {
  std::size_t w = 0;
  for (const auto& r : rows) w = std::max(w, width(r.left));
  return w;
}

// Rows side by side: "  left  text", the texts starting in column `w` + 4.
void table(std::string& out, const std::vector<Row>& rows, std::size_t w) {
  for (const auto& r : rows) {
    out.append("  ").append(r.left);
    // `w` is the widest left text, so the padding is never negative. For example, with w = 8 and
    // left "list", 6 spaces follow, and the text starts at column 2 + 4 + 6 = 12, which is w + 4.
    if (!r.text.empty()) out += std::string(w - width(r.left) + 2, ' ') + r.text;
    out += '\n';
  }
}

// Rows one under the other: the text on its own lines, indented, entries apart.
void list(std::string& out, const std::vector<Row>& rows) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (k) out += '\n';
    out.append("  ").append(rows[k].left).append("\n");
    std::string_view text = rows[k].text;
    while (!text.empty()) {
      auto nl = text.find('\n');
      auto line = text.substr(0, nl);
      // Blank lines inside a text stay blank instead of getting the ten-space indent.
      out += line.empty() ? "\n" : fmt::format("          {}\n", line);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
  }
}

std::string help_of(std::string_view program, std::span<const std::string_view> path, const Command& c,
                    bool long_help) {
  // Long help (`--help` or the `help` command) adds `more` as a second paragraph. Short help uses
  // `about` alone.
  std::string out = long_help ? joined(c.about, c.more) : std::string(c.about);
  if (!out.empty()) out += "\n\n";
  out += usage(program, path, c) + "\n";

  if (!c.subcommands.empty()) {
    std::vector<Row> rows;
    for (const Command* s : children(c))
      if (!s->hidden) rows.push_back({std::string(s->name), std::string(s->about)});
    out += "\nCommands:\n";
    table(out, rows, column(rows));
  }

  // Long texts of arguments need room: then every argument gets its own lines.
  bool next_line = long_help && std::any_of(c.args.begin(), c.args.end(), [](const Arg& a) { return !a.more.empty(); });
  auto text_of = [&](const Arg& a) {
    std::string t = long_help ? joined(a.help, a.more) : std::string(a.help);
    if (!a.default_text.empty()) {
      // In the list layout the default gets its own paragraph. In the table it follows after a
      // space: "... заранее [default: 2]".
      if (!t.empty()) t += next_line ? "\n\n" : " ";
      t += fmt::format("[default: {}]", a.default_text);
    }
    return t;
  };
  std::vector<Row> positionals, options;
  for (const auto& a : c.args) {
    if (is_named(a)) options.push_back({fmt::format("    {}", arg_label(a)), text_of(a)});
    else positionals.push_back({arg_label(a), text_of(a)});
  }
  // The -h line points to the other form only when the long form actually shows more.
  std::string_view help_text = !has_long_text(c) ? "Print help"
                               : long_help       ? "Print help (see a summary with '-h')"
                                                 : "Print help (see more with '--help')";
  options.push_back({"-h, --help", std::string(help_text)});

  if (next_line) {
    if (!positionals.empty()) {
      out += "\nArguments:\n";
      list(out, positionals);
    }
    out += "\nOptions:\n";
    list(out, options);
  } else {
    // One column for arguments and options alike.
    std::vector<Row> all = positionals;
    all.insert(all.end(), options.begin(), options.end());
    std::size_t w = column(all);
    if (!positionals.empty()) {
      out += "\nArguments:\n";
      table(out, positionals, w);
    }
    out += "\nOptions:\n";
    table(out, options, w);
  }
  // The text ends without a newline.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Parser {
 public:
  Parser(const Command& top, std::span<const std::string> args) : top_(top), args_(args) {
    // Only the file name of args[0] is used; "virezov" stands in when args is empty or names no
    // file.
    if (!args.empty()) program_ = std::filesystem::path(args[0]).filename().string();
    if (program_.empty()) program_ = "virezov";
  }

  std::variant<Matches, Exit> run() {
    const Command* cur = &top_;
    std::size_t positional = 0;  // index among the current command's positionals
    bool only_positionals = false;
    for (std::size_t k = 1; k < args_.size(); ++k) {
      const std::string& tok = args_[k];
      if (!only_positionals) {
        // After "--" every token, even "-h" or "--x", is read as a sub-command name or a
        // positional.
        if (tok == "--") {
          only_positionals = true;
          continue;
        }
        // Help is for the command reached so far: `virezov world -h` shows world's help, and any
        // later token is not examined.
        if (tok == "-h" || tok == "--help") return Exit{0, help_of(program_, m_.path, *cur, tok == "--help")};
        if (tok.starts_with("--")) {
          if (auto e = option(*cur, k)) return *e;
          continue;
        }
        // A lone "-" passes as a positional. Other dash tokens are refused, since there are no
        // short options besides -h.
        if (tok.size() > 1 && tok[0] == '-') return unexpected(*cur, tok);
      }
      // A command with sub-commands takes no positionals, so its first plain word must name one of
      // them.
      if (!cur->subcommands.empty()) {
        if (!common::unicode::valid(tok)) return bad_utf8(*cur);
        const Command* sub = child(*cur, tok);
        if (!sub) {
          std::vector<std::string_view> names;
          for (const Command* s : children(*cur))
            if (!s->hidden) names.push_back(s->name);
          return error(*cur, fmt::format("unrecognized subcommand '{}'", tok), tip("subcommand", tok, names));
        }
        cur = sub;
        // The positional count restarts because each command numbers its own positionals.
        m_.path.push_back(sub->name);
        positional = 0;
        continue;
      }
      const Arg* slot = nullptr;
      std::size_t seen = 0;
      // Picks the positional at index `positional`. A `many` slot never advances that index, so it
      // takes every remaining word.
      for (const auto& a : cur->args)
        if (!is_named(a) && seen++ == positional) slot = &a;
      // More words than positional slots is an error.
      if (!slot) return unexpected(*cur, tok);
      if (auto e = check_value(*cur, *slot, tok)) return *e;
      m_.values[slot->id].push_back(tok);
      if (!slot->many) ++positional;
    }
    return finish(*cur);
  }

 private:
  std::variant<Matches, Exit> finish(const Command& c) {
    // Stopping on a command that still needs a sub-command gives its short help with status 2.
    if (!c.subcommands.empty()) return Exit{2, help_of(program_, m_.path, c, false)};
    std::vector<std::string> missing;
    // Only positionals are checked here; a missing option is left to the command that reads it.
    for (const auto& a : c.args)
      if (!is_named(a) && a.required && !m_.has(a.id)) missing.push_back(arg_label(a));
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& l : missing) msg.append("\n  ").append(l);
      return error(c, msg);
    }
    // Only the first conflict found is reported: with `--manual --auto`, the message names manual
    // first because it comes first in kReel.
    for (const auto& a : c.args) {
      if (a.conflicts_with.empty() || !m_.has(a.id) || !m_.has(a.conflicts_with)) continue;
      auto other = std::find_if(c.args.begin(), c.args.end(), [&](const Arg& o) { return o.id == a.conflicts_with; });
      return error(c, fmt::format("the argument '{}' cannot be used with '{}'", arg_label(a), arg_label(*other)));
    }
    // `help` goes through the same argument checks as any other command before it is answered.
    if (&c == &kHelpCommand) return help_request(c);
    return std::move(m_);
  }

  // `help [COMMAND]` under the command that offers it: that command's long
  // help, or the named sub-command's.
  std::variant<Matches, Exit> help_request(const Command& help) {
    // The path ends with "help"; dropping it gives the command that offers it. For `virezov world
    // help portrait` the path is {world, help}, the owner is world, and the result is the long
    // help of "world portrait".
    std::vector<std::string_view> owner_path(m_.path.begin(), m_.path.end() - 1);
    const Command* owner = &top_;
    for (auto name : owner_path) owner = child(*owner, name);
    if (!m_.has("command")) return Exit{0, help_of(program_, owner_path, *owner, true)};
    const std::string& name = m_.all("command").front();
    const Command* target = child(*owner, name);
    if (!target) {
      std::vector<std::string_view> names;
      for (const Command* s : children(*owner))
        if (!s->hidden) names.push_back(s->name);
      return error(help, fmt::format("unrecognized subcommand '{}'", name), tip("subcommand", name, names));
    }
    owner_path.push_back(target->name);
    return Exit{0, help_of(program_, owner_path, *target, true)};
  }

  // "--name", "--name=value" or "--name value" at args_[k]; moves k past a value.
  std::optional<Exit> option(const Command& c, std::size_t& k) {
    std::string_view tok = args_[k];
    if (!common::unicode::valid(tok)) return bad_utf8(c);
    // The name ends at the first '=': "--world=a=b" gives name "world" and value "a=b".
    std::string_view body = tok.substr(2);
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const Arg* arg = nullptr;
    std::vector<std::string_view> names;
    for (const auto& a : c.args) {
      if (!is_named(a)) continue;
      names.push_back(a.id);
      if (a.id == name) arg = &a;
    }
    if (!arg) {
      std::string t;
      if (auto s = similar(name, names)) t = fmt::format("\n  tip: a similar argument exists: '--{}'\n", *s);
      return error(c, fmt::format("unexpected argument '--{}' found", name), t);
    }
    if (arg->form == Arg::Form::Flag) {
      if (eq != std::string_view::npos)
        return error(c, fmt::format("unexpected value '{}' for '{}' found; no more were expected", body.substr(eq + 1),
                                    arg_label(*arg)));
      // A flag is stored as one empty string so that `has` reports it; repeating a flag just sets
      // it again.
      m_.values[arg->id] = {std::string()};
      return std::nullopt;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (k + 1 < args_.size() && !(args_[k + 1].size() > 1 && args_[k + 1][0] == '-')) {
      value = args_[++k];
    } else {
      return error(c, fmt::format("a value is required for '{}' but none was supplied", arg_label(*arg)));
    }
    // A repeat is refused only for options without `many`; a `many` option collects each value in
    // the order given.
    if (!arg->many && m_.has(arg->id))
      return error(c, fmt::format("the argument '{}' cannot be used multiple times", arg_label(*arg)));
    if (auto e = check_value(c, *arg, value)) return e;
    m_.values[arg->id].push_back(std::move(value));
    return std::nullopt;
  }

  std::optional<Exit> check_value(const Command& c, const Arg& a, std::string_view value) {
    // A path keeps its bytes as they are; every other value is text.
    if (a.type != Type::Path && !common::unicode::valid(value)) return bad_utf8(c);
    if (a.type == Type::Float && !to_float(value))
      return error(c, fmt::format("invalid value '{}' for '{}': expected a number", value, arg_label(a)));
    if (a.type == Type::Unsigned && !to_unsigned(value))
      return error(c,
                   fmt::format("invalid value '{}' for '{}': expected a whole number, 0 or more", value, arg_label(a)));
    return std::nullopt;
  }

  Exit unexpected(const Command& c, std::string_view tok) {
    if (!common::unicode::valid(tok)) return bad_utf8(c);
    return error(c, fmt::format("unexpected argument '{}' found", tok));
  }

  Exit bad_utf8(const Command& c) { return error(c, "invalid UTF-8 was detected in one or more arguments"); }

  std::string tip(std::string_view what, std::string_view word, const std::vector<std::string_view>& names) {
    auto s = similar(word, names);
    if (!s) return {};
    return fmt::format("\n  tip: a similar {} exists: '{}'\n", what, *s);
  }

  Exit error(const Command& c, std::string_view message, std::string_view tip = {}) {
    // The tip, when present, begins and ends with its own newline, so it stands between blank
    // lines. Without one, a single blank line separates the message from the usage.
    return Exit{2, fmt::format("error: {}\n{}\n{}\n\nFor more information, try '--help'.", message, tip,
                               usage(program_, m_.path, c))};
  }

  const Command& top_;
  std::span<const std::string> args_;
  std::string program_;
  Matches m_;
};

}  // namespace

// Gives the first value, or `fallback` when the id is absent or has no values.
std::string Matches::text(std::string_view id, std::string_view fallback) const {
  auto it = values.find(id);
  return it == values.end() || it->second.empty() ? std::string(fallback) : it->second.front();
}

const std::vector<std::string>& Matches::all(std::string_view id) const {
  // The static empty vector lets an absent id still return a reference.
  static const std::vector<std::string> none;
  auto it = values.find(id);
  return it == values.end() ? none : it->second;
}

std::variant<Matches, Exit> parse(const Command& top, std::span<const std::string> args) {
  return Parser(top, args).run();
}

// Each name in `path` must be a child of the command before it.
std::string help(const Command& top, std::string_view program, std::span<const std::string_view> path, bool long_help) {
  const Command* c = &top;
  for (auto name : path) c = child(*c, name);
  return help_of(program, path, *c, long_help);
}

std::optional<double> to_float(std::string_view text) {
  // from_chars refuses a leading '+', so it is removed first: "+2" reads as 2. The whole text must
  // be consumed, so "2x" fails, and "inf" or "nan" are refused as not finite.
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> to_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A minus sign, trailing characters, or a value above the 64-bit range all give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace virezov::cli
