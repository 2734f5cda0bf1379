// The secret store: credentials by environment-style name, kept in the
// Keychain first and in the state folder's "secrets.env" as the fallback. The
// caller names the state folder (`state`); the store never looks it up.
// `get` and `set` may block their caller for up to 3 seconds while the Keychain
// has not yet been found hanging; after one time-out they use the file only.
// `remove` always asks the Keychain, also bounded by 3 seconds.
// All functions are safe to call from any thread and from several processes:
// rewrites of "secrets.env" are atomic and serialised by an advisory lock on
// "secrets.env.lock" beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dedivu_duze::secrets {

// A failure of `set` or `remove` that is not the operating system's (a value
// the file cannot carry, an unreadable file, a Keychain that failed to delete).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Provider { None, Anthropic, OpenAi };

struct Known {
  std::string_view name;
  std::string_view label;
  Provider provider;
  bool read_by_name;  // some part of the system reads this secret by name
};

// The 16 secrets the system knows, in table order.
std::span<const Known> known_table();
// The row whose name equals `name` exactly.
std::optional<Known> known(std::string_view name);

// The value, or std::nullopt for every kind of absence or failure.
std::optional<std::string> get(const std::filesystem::path& state, std::string_view name);

// Like `get`, but tells a missing secret apart from a store that failed or did
// not answer: for callers that must not act on a false "absent" (the link
// identity never mints a new key because the Keychain was slow or locked).
struct Lookup {
  enum class Kind { Found, Absent, Failed } kind;
  std::string value;  // Found
  std::string error;  // Failed
};
Lookup lookup(const std::filesystem::path& state, std::string_view name);

// Stores the value: in the Keychain, or in "secrets.env" when the Keychain
// refuses or hangs. Throws std::system_error when the state folder or the file
// cannot be written, and Error when the file exists but cannot be read, or when
// the name or value cannot be carried by its line format (a line break, "=" in
// or "#" at the start of the name, blanks or quotes at either end).
void set(const std::filesystem::path& state, std::string_view name, std::string_view value);
// Removes the secret from both stores. Throws when the file had to be rewritten
// and could not be, when it exists but cannot be read, and when the Keychain
// failed or did not answer (a missing item is fine): the secret may remain.
void remove(const std::filesystem::path& state, std::string_view name);

}  // namespace dedivu_duze::secrets
