// Where the link identity and the trusted-devices list live on this Mac: in
// the state folder `state` that the caller resolved and hands in.
//
// The link key is kept in two places with the same text, 64 lowercase hex
// digits of the 32-byte secret: the file "link.key" in the state folder (mode
// 0600, no line end) and the secret-store item DUVOVO_ZAZI_KEY. `identity`
// prefers the file, then the store, and makes a new key only when neither
// holds one: a store that fails or does not answer, or a key that is there but
// unreadable, is an error and never a reason to mint a new key, since that
// would cut off every paired node.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dedivu_duze/settings/config.hpp"
#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"

namespace duvovo_zazi::link {

namespace fs = std::filesystem;
using duvovo_zazi::identity::Identity;

// A link key that is there but cannot be used.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view key_item = "DUVOVO_ZAZI_KEY";

fs::path key_path(const fs::path& state);  // state / "link.key"

// This Mac's identity, found or made as described above. Throws KeyError,
// NoRandom or the key file's std::system_error. May block on
// the secret store (bounded by the store).
Identity identity(const fs::path& state);
// Makes a new identity and keeps it in the key file, printing why (`reason`)
// and where to standard error. Throws the file's std::system_error.
Identity identity_from_file(const fs::path& state, std::string_view reason);

// This Mac's name on the link (the settings module reads it).
using dedivu_duze::config::machine_name;
duvovo_zazi::pair::Device device_as(const Identity& id, duvovo_zazi::pair::Role role);
std::string to_hex(duvovo_zazi::ByteView bytes);

fs::path trust_path(const fs::path& state);  // state / "trusted.json"
duvovo_zazi::trust::Trust load_trust(const fs::path& state);
void save_trust(const fs::path& state, const duvovo_zazi::trust::Trust& list);

}  // namespace duvovo_zazi::link

// The name the rest of the system knows these by.
namespace dedivu_duze {
namespace link = duvovo_zazi::link;
}
