// Fuzz target: whatever the keychain stand-in's file holds. A file that reads
// (one "hex SP hex SP hex LF" line per item) keeps every item through a
// rewrite: storing one item changes that item alone, and removing it again
// leaves the others as they were. A file that does not read answers Error to
// every call and is never written over, so a damaged store loses nothing.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "fuzz_check.hpp"
#include "platform/keychain.hpp"

namespace {

using Items = std::map<std::pair<std::string, std::string>, std::string>;

// The items of the file as its format reads, or std::nullopt when a line is
// damaged or cut short.
std::optional<Items> items_of(std::string_view text) {
  Items items;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    auto a = line.find(' ');
    if (a == std::string_view::npos) return std::nullopt;
    auto b = line.find(' ', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    auto service = common::from_hex(line.substr(0, a));
    auto account = common::from_hex(line.substr(a + 1, b - a - 1));
    auto password = common::from_hex(line.substr(b + 1));
    if (!service || !account || !password) return std::nullopt;
    items[{*service, *account}] = *password;
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace keychain = platform::keychain;
  using Status = keychain::Answer::Status;
  static const auto file = [] {
    auto f = fuzz::scratch() / "keychain";
    ::setenv("VIREZOV_KEYCHAIN_FILE", f.c_str(), 1);
    ::unsetenv("VIREZOV_KEYCHAIN_MODE");
    return f;
  }();
  std::string_view text = fuzz::text(data, size);
  common::files::write_atomic(file, text, 0600);
  const std::string service = "virezov", account = "FAL_KEY", password = std::string("k\0\n y", 5);

  auto before = items_of(text);
  auto found = keychain::find(service, account);
  if (!before) {
    fuzz::check(found.status == Status::Error, "a damaged file was read");
    fuzz::check(keychain::put(service, account, password).status == Status::Error, "a damaged file took an item");
    fuzz::check(keychain::erase(service, account).status == Status::Error, "a damaged file lost an item");
    fuzz::check(common::files::read(file) == text, "a damaged file was written over");
    return 0;
  }
  auto it = before->find({service, account});
  fuzz::check(it == before->end() ? found.not_found() : found.ok() && found.value == it->second,
              "an item is found other than the file holds it");

  fuzz::check(keychain::put(service, account, password).ok(), "an item was not stored");
  auto stored = *before;
  stored[{service, account}] = password;
  fuzz::check(items_of(common::files::read(file)) == stored, "storing one item changed others");
  auto again = keychain::find(service, account);
  fuzz::check(again.ok() && again.value == password, "a stored item does not read back");

  fuzz::check(keychain::erase(service, account).ok(), "a stored item was not removed");
  stored.erase({service, account});
  fuzz::check(items_of(common::files::read(file)) == stored, "removing one item changed others");
  return 0;
}
