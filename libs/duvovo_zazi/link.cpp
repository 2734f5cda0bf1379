/*
 * Finds or makes this machine's link identity under a state folder, and keeps the paths beside it:
 * link.key for a key file and trusted.json for the trust list. identity() reads the key file
 * first, then the OS secret store, and only when both are empty makes a new key. That key goes
 * into the store, or into a file through identity_from_file when the store refuses it. Copies of
 * the secret are wiped with sodium_memzero.
 */
#include "duvovo_zazi/link.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <optional>
#include <system_error>

#include <sodium.h>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"

namespace duvovo_zazi::link {

using duvovo_zazi::Bytes32;
namespace config = dedivu_duze::config;
namespace secrets = dedivu_duze::secrets;
namespace files = common::files;

namespace {

// Text that holds a secret; wiped when it goes.
struct SecretText {
  std::string text;
  // Wiping in the destructor means the secret text is cleared on every way out, including the
  // throws in identity().
  ~SecretText() { sodium_memzero(text.data(), text.size()); }
};

// Cuts leading and trailing whitespace, e.g. "  ab\n" gives b=2 and last=3, so substr(2, 2) =
// "ab". An empty or all-whitespace text gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The secret in a stored key text, or nothing when the text is not exactly
// 64 hex digits once trimmed.
std::optional<Identity> read_key(std::string_view stored) {
  std::string_view hex = trim(stored);
  // Checking for exactly 64 digits means a valid from_hex result is 32 bytes, which is the exact
  // size of the copy into the Bytes32 secret.
  if (hex.size() != 64) return std::nullopt;
  auto raw = common::from_hex(hex);
  if (!raw) return std::nullopt;
  Bytes32 secret;
  std::copy(raw->begin(), raw->end(), secret.begin());
  sodium_memzero(raw->data(), raw->size());
  Identity id = Identity::from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return id;
}

}  // namespace

fs::path key_path(const fs::path& state) { return state / "link.key"; }

Identity identity(const fs::path& state) {
  const fs::path path = key_path(state);

  // The file wins whenever it reads. One that exists but does not read is
  // remembered: the store may still hold the key, but nothing new is made.
  std::exception_ptr unreadable;
  try {
    if (auto text = files::read_if_exists(path)) {
      SecretText held{std::move(*text)};
      // Valid text that is not a key throws at once, so the store is never asked.
      if (common::unicode::valid(held.text)) {
        if (auto id = read_key(held.text)) return std::move(*id);
        throw KeyError(fmt::format("ключ связи в {} испорчен", path.string()));
      }
      unreadable = std::make_exception_ptr(KeyError(fmt::format("ключ связи в {} испорчен", path.string())));
    }
  } catch (const std::system_error&) {
    unreadable = std::current_exception();
  }

  auto found = secrets::lookup(state, key_item);
  SecretText value{std::move(found.value)};
  switch (found.kind) {
    case secrets::Lookup::Kind::Found:
      if (auto id = read_key(value.text)) return std::move(*id);
      throw KeyError(fmt::format("ключ связи в хранилище испорчен: {}", key_item));
    case secrets::Lookup::Kind::Failed:
      throw KeyError(fmt::format("хранилище ключей ОС не отдало ключ связи ({}); новый ключ не создаю", found.error));
    case secrets::Lookup::Kind::Absent: break;
  }
  // An unreadable file found earlier blocks key generation here, so a broken file is reported
  // rather than replaced by a new key.
  if (unreadable) std::rethrow_exception(unreadable);

  Identity id = Identity::generate();
  SecretText hex{to_hex(id.secret())};
  try {
    secrets::set(state, key_item, hex.text);
  } catch (const std::exception& e) {
    // identity_from_file generates its own key, so the id made above is dropped and the file's key
    // is the one returned.
    return identity_from_file(state, e.what());
  }
  return id;
}

Identity identity_from_file(const fs::path& state, std::string_view reason) {
  Identity id = Identity::generate();
  const fs::path path = key_path(state);
  SecretText hex{to_hex(id.secret())};
  // The temporary sibling is created 0600, so the key is never readable by others.
  files::write_private(path, hex.text);
  common::out::err("хранилище ключей ОС недоступно ({}); ключ связи лежит файлом: {}", reason, path.string());
  return id;
}

duvovo_zazi::pair::Device device_as(const Identity& id, duvovo_zazi::pair::Role role) {
  return {machine_name(), id.public_key(), role};
}

std::string to_hex(duvovo_zazi::ByteView bytes) { return common::to_hex(duvovo_zazi::as_chars(bytes)); }

fs::path trust_path(const fs::path& state) { return state / "trusted.json"; }
duvovo_zazi::trust::Trust load_trust(const fs::path& state) {
  return duvovo_zazi::trust::Trust::load(trust_path(state));
}
void save_trust(const fs::path& state, const duvovo_zazi::trust::Trust& list) { list.save(trust_path(state)); }

}  // namespace duvovo_zazi::link
