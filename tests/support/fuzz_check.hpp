// Checks shared by the fuzz targets. A failed check prints what failed and
// aborts, so libFuzzer (or the corpus replayer under GCC) reports the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fault(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fault(what);
}

// A private folder for the targets that read files, made once per process
// under the system's temporary folder and removed at exit; `fresh` empties
// one sub-folder of it for the next input. The path lives on the heap and is
// never freed: a handler registered while a static is being constructed runs
// after that static's destructor, so a path held by value would be gone by
// the time the handler reads it.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path* const dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "virezov-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fault("cannot make a temporary folder");
    const auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return made;
  }();
  return *dir;
}

inline std::filesystem::path fresh(std::string_view name) {
  auto dir = scratch() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The input cut at every NUL byte (a target that needs several texts).
inline std::vector<std::string_view> split(std::string_view text, char sep = '\0') {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// A refusal of `text` names a place inside it: a line that exists, a column no
// further than that line's end, and the message ends with the same place.
inline void positioned(const common::json::Error& e, std::string_view text) {
  auto at = e.position();
  check(at.line >= 1, "refusal without a line");
  std::size_t line = 1;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size() && line < at.line; ++i)
    if (text[i] == '\n') {
      ++line;
      begin = i + 1;
    }
  check(line == at.line, "refusal on a line the text does not have");
  auto end = text.find('\n', begin);
  std::size_t length = (end == std::string_view::npos ? text.size() : end + 1) - begin;
  check(at.column <= length, "refusal past the end of its line");
  std::string tail = " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
  check(std::string_view(e.what()).ends_with(tail), "refusal message without its place");
  check(!e.description().empty(), "refusal without a description");
}

}  // namespace fuzz
