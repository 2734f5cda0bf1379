// The runtime's device identity: its files, its Ed25519 key and the connect proof.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "ambrel_brain/answer.hpp"
#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"

namespace ambrel_brain::gateway {

using nlohmann::json;

// Forwards to the runtime's own profile folder rule, so the gateway code and the runtime agree on
// where a profile lives; home "/home/someone" with profile "ambrel" gives
// "/home/someone/.openvrisk-ambrel".
fs::path profile_dir(const fs::path& home, std::string_view profile) { return runtime::profile_dir(home, profile); }

namespace {

// The message of OpenSSL's most recent error, and the queue emptied.
std::string openssl_message(std::string_view fallback) {
  // Peeks rather than pops the newest error, so that ERR_clear_error below can empty the whole
  // queue at once; when the queue is empty the caller's fallback text is kept.
  unsigned long code = ERR_peek_last_error();
  std::string out(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

// A pointer into the JSON value when it holds a string, null for a missing or non-string value, so
// callers treat a number where text belongs the same as absence.
const std::string* text(const json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

// Parse failures leave as IdentityError while read failures leave as other exceptions; step 2 of
// Identity::load relies on that split to tell a broken file from a missing one.
json parse_file_text(const std::string& content) {
  try {
    return answer::parse(content);
  } catch (const std::exception& e) {
    throw IdentityError(e.what());
  }
}

// `dir` without trailing separators; the folder it names has no parent when it
// is empty or the root.
std::optional<fs::path> parent_of(fs::path dir) {
  while (!dir.empty() && !dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  // Trailing separators are stripped first, so "identity/" becomes "identity", whose parent is the
  // empty path, and a later join then reads from the current folder; "/" and "" yield none.
  if (dir.empty() || !dir.has_relative_path()) return std::nullopt;
  return dir.parent_path();
}

}  // namespace

SigningKey SigningKey::from_pkcs8_pem(std::string_view pem) {
  // Errors left by earlier OpenSSL calls would otherwise end up in this key's error message.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw std::runtime_error(openssl_message("out of memory"));
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr), PKCS8_PRIV_KEY_INFO_free);
  if (!info) throw std::runtime_error(openssl_message("no PKCS#8 private key"));
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (!key) throw std::runtime_error(openssl_message("unreadable PKCS#8 private key"));
  SigningKey out;
  // The key is owned before the type check, so a key of another kind is freed when the throw below
  // unwinds.
  out.key_.reset(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) throw std::runtime_error("not an Ed25519 key");
  return out;
}

std::string SigningKey::public_key() const {
  std::string out(32, '\0');
  std::size_t len = out.size();
  // An Ed25519 public key is exactly 32 raw bytes, so any other length is treated as a failure.
  if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
    throw std::runtime_error(openssl_message("no public key"));
  return out;
}

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 signs the whole message in one pass, so no digest is named and the one-shot
  // EVP_DigestSign is used; any length other than 64 bytes counts as failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    throw std::runtime_error(openssl_message("signing failed"));
  return sig;
}

// Unpadded URL-safe Base64: padding is dropped and '+' and '/' become '-' and '_'. The 32-byte
// public key, 44 characters in standard Base64 with one '=', comes out as 43.
std::string base64url(std::string_view bytes) {
  std::string out = common::to_base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

Identity Identity::load(const fs::path& dir) {
  // 1. The device file, which must be there.
  std::string device_text;
  try {
    device_text = common::files::read(dir / runtime::kDeviceFile);
  } catch (const std::exception& e) {
    throw IdentityError(e.what());
  }
  json device = parse_file_text(device_text);

  // 2. The authorisation file: missing or unreadable is null, present but broken fails.
  json auth;
  try {
    // An IdentityError here comes from parsing, so a present but broken file fails the load; any
    // other exception, such as a missing file or a folder in its place, leaves the authorisation
    // null.
    auth = parse_file_text(common::files::read(dir / runtime::kDeviceAuthFile));
  } catch (const IdentityError&) {
    throw;
  } catch (const std::exception&) {
    auth = nullptr;
  }

  // 3. The key.
  const std::string* pem = text(common::json::find(device, {"privateKeyPem"}));
  // The key is checked before the device id, so a device file that lacks both reports the missing
  // key.
  if (!pem) throw IdentityError("в device.json нет privateKeyPem");
  Identity id;
  try {
    id.key = SigningKey::from_pkcs8_pem(*pem);
  } catch (const std::exception& e) {
    throw IdentityError(fmt::format("ключ устройства не читается: {}", e.what()));
  }

  // 4. The operator entry and its scopes.
  const json* op = common::json::find(auth, {"tokens", "operator"});
  // A scopes array is taken as it is, minus its non-string entries, so an empty array gives no
  // scopes; a missing or non-array value gives the two default operator scopes.
  if (const json* scopes = common::json::find(op, {"scopes"}); scopes && scopes->is_array()) {
    for (const auto& s : *scopes)
      if (s.is_string()) id.scopes.push_back(s.get<std::string>());
  } else {
    id.scopes = {"operator.read", "operator.write"};
  }

  // 5, 6. The device id and the public key.
  const std::string* device_id = text(common::json::find(device, {"deviceId"}));
  if (!device_id) throw IdentityError("в device.json нет deviceId");
  id.device_id = *device_id;
  try {
    id.public_key = base64url(id.key.public_key());
  } catch (const std::exception& e) {
    throw IdentityError(fmt::format("ключ устройства не читается: {}", e.what()));
  }

  // 7. The token: the device's own, else the gateway token of the runtime's settings.
  if (const std::string* token = text(common::json::find(op, {"token"}))) {
    id.token = *token;
    id.device_token = true;
    return id;
  }
  // The settings file is looked up in the identity folder's parent, the profile folder.
  auto profile = parent_of(dir);
  if (!profile) throw IdentityError("у каталога личности нет профиля");
  std::string settings_text;
  try {
    settings_text = common::files::read(*profile / runtime::kSettingsFile);
  } catch (const std::exception& e) {
    throw IdentityError(fmt::format("токена оператора нет, и настройка раннтайма не читается: {}", e.what()));
  }
  json settings = parse_file_text(settings_text);
  const std::string* token = text(common::json::find(settings, {"gateway", "auth", "token"}));
  if (!token) throw IdentityError("токена оператора нет, и в настройке gateway тоже нет");
  id.token = *token;
  id.device_token = false;
  return id;
}

// Fields joined by '|' with a trailing '|': version tag, device id, fixed client and role fields,
// comma-joined scopes, the time in milliseconds, token, nonce and a fixed platform field. Scopes
// read and write, time 1700000000123, token "tok" and nonce "n-1" give
// "v3|dev-1|cli|cli|operator|operator.read,operator.write|1700000000123|tok|n-1|darwin|".
std::string connect_proof(const Identity& id, std::uint64_t signed_at_ms, std::string_view nonce) {
  return fmt::format("v3|{}|cli|cli|operator|{}|{}|{}|{}|darwin|", id.device_id, fmt::join(id.scopes, ","),
                     signed_at_ms, id.token, nonce);
}

}  // namespace ambrel_brain::gateway
