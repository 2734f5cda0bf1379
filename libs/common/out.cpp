#include "common/out.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>

#include "common/fd.hpp"
#include "common/unicode.hpp"

namespace common::out {

namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// A stream that cannot be written (closed, a full disk) loses the line: there
// is nowhere left to say so.
void write_all(int fd, std::string_view s) { io::write_all(fd, s); }

void emit(int fd, std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  std::lock_guard g(lock());
  // Anything buffered through stdio goes first, so lines keep their order.
  std::fflush(fd == 1 ? stdout : stderr);
  write_all(fd, whole);
}
}  // namespace

void line(std::string_view text) { emit(1, text); }
void err(std::string_view text) { emit(2, text); }
void part(std::string_view text) {
  std::lock_guard g(lock());
  std::fflush(stdout);
  write_all(1, text);
}

std::string message(const std::exception& e) {
  // Asio's errors carry the library's source location in their text; people
  // are shown the system's message alone.
  if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) return sys->code().message();
  return e.what();
}

std::string error_report(const std::exception& e) {
  std::vector<std::string> causes;
  const std::exception* cur = &e;
  std::exception_ptr next;
  for (;;) {
    auto* nested = dynamic_cast<const std::nested_exception*>(cur);
    if (!nested || !nested->nested_ptr()) break;
    next = nested->nested_ptr();
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& inner) {
      causes.push_back(common::unicode::printable_lines(message(inner)));
      // `inner` lives as long as `next` holds the exception object.
      cur = &inner;
      continue;
    } catch (...) {
      causes.emplace_back("unknown error");
      break;
    }
  }
  std::string out = "Error: ";
  out += common::unicode::printable_lines(message(e));
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    for (std::size_t k = 0; k < causes.size(); ++k) {
      out += "\n    ";
      if (causes.size() > 1) out += std::to_string(k) + ": ";
      out += causes[k];
    }
  }
  return out;
}

}  // namespace common::out
