// Fuzz target: the agent runtime's settings file, from which the owner target
// takes the owner bot's token. Whatever the file holds, the token is either
// the one at "/channels/telegram/botToken" (a string that is neither blank nor
// a "__" placeholder) or, failing that, the secret store's, and reading it
// never fails while the secret store holds one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ambrel_brain/provision.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/paths.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "fuzz_check.hpp"
#include "telegram/owner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kStored = "123:stored";
  static const dedivu_duze::context::Paths paths = [] {
    dedivu_duze::context::Paths p;
    p.home = fuzz::scratch() / "home";
    p.state = fuzz::scratch() / "state";
    ::setenv("VIREZOV_KEYCHAIN_FILE", (fuzz::scratch() / "keychain").c_str(), 1);
    ::unsetenv("VIREZOV_KEYCHAIN_MODE");
    dedivu_duze::secrets::set(p.state, "TELEGRAM_BOT_TOKEN", kStored);
    return p;
  }();
  std::string_view text = fuzz::text(data, size);
  common::files::write_atomic(ambrel_brain::provision::config_path(paths.home, "ambrel"), text, 0600);

  std::string token;
  try {
    token = virezov::токен_хозяина(paths);
  } catch (const std::exception& e) {
    fuzz::fault(std::string("no token with one in the secret store: ") + e.what());
  }
  if (token == kStored) return 0;
  fuzz::check(!common::unicode::trim(token).empty() && !token.starts_with("__"), "a blank or placeholder token");
  return 0;
}
