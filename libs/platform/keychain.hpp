// Generic-password items of the system keychain: find, add-or-replace, delete.
// Every call answers Ok, NotFound or Error; none throws. Calls may block (a
// locked keychain can wait on the user), so callers that must not hang put a
// time limit around them. Safe to call from any thread.
//
// On macOS this is the Keychain. Elsewhere a stand-in keeps the items in a file
// of its own, outside the state folder:
//   VIREZOV_KEYCHAIN_FILE, else $XDG_DATA_HOME/virezov/keychain,
//   else $HOME/.local/share/virezov/keychain
// mode 0600, one item per line: hex(service) SP hex(account) SP hex(password) LF.
// Writers replace it atomically under an advisory lock on "<file>.lock".
// VIREZOV_KEYCHAIN_MODE makes it behave like a troubled keychain for tests:
// "answer" (or unset) works, "refuse" answers Error to every call, "hang" never
// returns.
#pragma once

#include <string>
#include <string_view>

namespace platform::keychain {

struct Answer {
  enum class Status { Ok, NotFound, Error };
  Status status = Status::Error;
  std::string value;  // find: the password data, when Ok
  std::string error;  // Error: what went wrong, for messages

  bool ok() const { return status == Status::Ok; }
  bool not_found() const { return status == Status::NotFound; }
};

Answer find(std::string_view service, std::string_view account);
Answer put(std::string_view service, std::string_view account, std::string_view password);
// NotFound when there was no such item.
Answer erase(std::string_view service, std::string_view account);

}  // namespace platform::keychain
