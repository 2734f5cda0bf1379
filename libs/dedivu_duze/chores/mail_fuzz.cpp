// Fuzz target: a mail server's FETCH answers (literals, quoted strings, header
// blocks with encoded words in any charset, letter texts) either give letters
// of valid UTF-8 on one line each, or the reader's own error.
#include <cstdint>
#include <string_view>

#include "common/unicode.hpp"
#include "dedivu_duze/chores/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& l : dedivu_duze::mail::letters(bytes))
      for (const std::string* field : {&l.from, &l.subject, &l.date, &l.snippet})
        if (!common::unicode::valid(*field) || field->find('\n') != std::string::npos) __builtin_trap();
  } catch (const dedivu_duze::mail::Error&) {
  }
  return 0;
}
