// Fuzz target: the agent runtime's settings file, from which the owner target
// takes the owner bot's token. Whatever the file holds, reading its token
// never fails and gives none or the string at "/channels/telegram/botToken",
// which is neither blank nor a "__" placeholder. (The secret store that is
// asked when the file names none is the owner tests' matter: its guard starts
// a thread for every lookup.)
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "telegram/owner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<std::string> token;
  try {
    token = virezov::токен_в_настройке(fuzz::text(data, size));
  } catch (const std::exception& e) {
    fuzz::fault(std::string("reading the runtime's token failed: ") + e.what());
  }
  if (!token) return 0;
  fuzz::check(!common::unicode::trim(*token).empty() && !token->starts_with("__"), "a blank or placeholder token");
  return 0;
}
