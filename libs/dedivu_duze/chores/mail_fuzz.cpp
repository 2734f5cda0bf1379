// Fuzz target: a mail server's FETCH answers (literals, quoted strings, header
// blocks with encoded words in any charset, letter texts) either give letters
// of valid UTF-8 on one line each, at most one for each number asked, or the
// reader's own error.
#include <array>
#include <cstdint>
#include <numeric>
#include <string_view>

#include "common/unicode.hpp"
#include "dedivu_duze/chores/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::array<std::uint32_t, 25> asked{};
  std::iota(asked.begin(), asked.end(), 1u);
  try {
    const auto got = dedivu_duze::mail::letters(bytes, asked);
    if (got.size() > asked.size()) __builtin_trap();
    for (const auto& l : got)
      for (const std::string* field : {&l.from, &l.subject, &l.date, &l.snippet})
        if (!common::unicode::valid(*field) || field->find('\n') != std::string::npos) __builtin_trap();
  } catch (const dedivu_duze::mail::Error&) {
  }
  return 0;
}
