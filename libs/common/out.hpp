// Whole lines to standard output and standard error, flushed at once (under
// launchd the streams are files). Safe to call from any thread: a line is never
// interleaved with another.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common::out {

void line(std::string_view text);  // stdout, text + "\n"
void err(std::string_view text);   // stderr, text + "\n"
// The start of a stdout line, written at once, for a line whose end comes
// after a long wait (the reader sees what is being waited for).
void part(std::string_view text);

template <class... A>
void line(fmt::format_string<A...> f, A&&... a) {
  line(std::string_view(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void err(fmt::format_string<A...> f, A&&... a) {
  err(std::string_view(fmt::format(f, std::forward<A>(a)...)));
}

// The report of a failed command: "Error: <message>", and when the error wraps
// causes (std::throw_with_nested), a blank line, "Caused by:" and one line per
// cause indented by four spaces, numbered "0: ", "1: " when there are several.
// The messages carry outside text (a scenario's title, a service's reply):
// every control character but the line feed is escaped
// (`unicode::printable_lines`).
std::string error_report(const std::exception& e);
// The outer message only, for texts that show an error inside another line.
// A system error of the network library is its system message alone, without
// the library's source location.
std::string message(const std::exception& e);

}  // namespace common::out
