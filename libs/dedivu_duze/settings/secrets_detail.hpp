// The "secrets.env" line format, shared by the store and its tests.
//
// Reading: leading U+FEFF characters are skipped; lines end with LF (a CR
// before it is dropped); each line is trimmed of white space; empty lines,
// lines starting with "#" and lines without "=" are skipped. The rest splits at
// the first "=": the name is trimmed, the value is trimmed and then stripped of
// every leading and trailing '"', then of every leading and trailing '\''. The
// last line of a name wins.
// Writing: one "name=value\n" line per entry in ascending byte order of the
// names, nothing else; a value that would not read back as it is (blanks or
// double quotes at its ends) is written between single quotes.
//
// Implemented in secrets.cpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace dedivu_duze::secrets::detail {

using Entries = std::map<std::string, std::string>;

std::optional<std::pair<std::string, std::string>> parse_env(std::string_view line);
Entries parse(std::string_view text);
std::string render(const Entries& entries);
// True when the entry reads back from `render` exactly as given: no line
// break, a name without "=", blanks at its ends or "#" at its start, and a
// value without single quotes at its ends.
bool carried(std::string_view name, std::string_view value);

// Clears the process-wide "the Keychain hangs" flag, so that tests can start
// from a fresh process's state.
void reset_store_hangs();

}  // namespace dedivu_duze::secrets::detail
