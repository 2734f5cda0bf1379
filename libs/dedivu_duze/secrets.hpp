// The secret store: credentials by environment-style name, kept in the
// Keychain first and in the state folder's "secrets.env" as the fallback.
// `get` and `set` may block their caller for up to 3 seconds while the Keychain
// has not yet been found hanging; after one time-out they use the file only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dedivu_duze::secrets {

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
std::optional<std::string> get(std::string_view name);

// Like `get`, but tells a missing secret apart from a store that failed or did
// not answer: for callers that must not act on a false "absent" (the link
// identity never mints a new key because the Keychain was slow or locked).
struct Lookup {
  enum class Kind { Found, Absent, Failed } kind;
  std::string value;  // Found
  std::string error;  // Failed
};
Lookup lookup(std::string_view name);

// Stores the value; throws std::system_error when the fallback file cannot be written.
void set(std::string_view name, std::string_view value);
// Removes the secret from both stores; throws when the file had to be rewritten and could not be.
void remove(std::string_view name);

}  // namespace dedivu_duze::secrets
