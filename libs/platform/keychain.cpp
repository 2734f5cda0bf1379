// The file stand-in of the keychain (see keychain.hpp for the format).
#include "platform/keychain.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "platform/env.hpp"

namespace platform::keychain {

namespace {

namespace fs = std::filesystem;
namespace files = common::files;
using Status = Answer::Status;
using Items = std::map<std::pair<std::string, std::string>, std::string>;

// An Error answer carrying `why` as its message and no value.
Answer failed(std::string why) { return {Status::Error, {}, std::move(why)}; }

// The test modes; returns an answer when the call must end without touching the file.
std::optional<Answer> behaviour() {
  // An empty variable counts as unset, so the keychain works normally then.
  auto mode = env_nonempty("VIREZOV_KEYCHAIN_MODE");
  if (!mode || *mode == "answer") return std::nullopt;
  if (*mode == "refuse") return failed("the keychain refused the request (VIREZOV_KEYCHAIN_MODE=refuse)");
  // Sleeps in day-long steps forever, so tests can check that callers put a time limit around
  // keychain calls.
  if (*mode == "hang")
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  // Any other value fails every call instead of working, so a mistyped mode shows up at once.
  return failed(fmt::format("unknown VIREZOV_KEYCHAIN_MODE \"{}\"", *mode));
}

fs::path file() {
  if (auto f = env_nonempty("VIREZOV_KEYCHAIN_FILE")) return *f;
  // A relative XDG_DATA_HOME is ignored and the HOME path is used instead.
  if (auto d = env_nonempty("XDG_DATA_HOME"); d && fs::path(*d).is_absolute())
    return fs::path(*d) / "virezov" / "keychain";
  auto home = env_nonempty("HOME");
  // Caught by with_items, so a missing HOME becomes an Error answer.
  if (!home) throw std::runtime_error("no HOME for the keychain file");
  return fs::path(*home) / ".local" / "share" / "virezov" / "keychain";
}

Items load(const fs::path& path) {
  Items items;
  auto text = files::read_if_exists(path);
  // A file that does not exist yet reads as no items.
  if (!text) return items;
  std::string_view rest = *text;
  int line = 0;
  while (!rest.empty()) {
    ++line;
    auto end = rest.find('\n');
    // Every line, the last included, must end with LF; a file ending mid-line is rejected instead
    // of read in part.
    if (end == std::string_view::npos)
      throw std::runtime_error(fmt::format("{}: line {} is cut short", path.string(), line));
    std::string_view l = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto a = l.find(' ');
    // b stays npos when a line has fewer than two spaces, which leaves the fields unset and the
    // line damaged.
    auto b = a == std::string_view::npos ? a : l.find(' ', a + 1);
    std::optional<std::string> service, account, password;
    if (b != std::string_view::npos) {
      service = common::from_hex(l.substr(0, a));
      account = common::from_hex(l.substr(a + 1, b - a - 1));
      password = common::from_hex(l.substr(b + 1));
    }
    if (!service || !account || !password)
      throw std::runtime_error(fmt::format("{}: line {} is damaged", path.string(), line));
    // When two lines hold the same service and account, the later one wins.
    items[{std::move(*service), std::move(*account)}] = std::move(*password);
  }
  return items;
}

void save(const fs::path& path, const Items& items) {
  std::string text;
  // Hex-encoding every field keeps spaces and newlines in values from breaking the line format;
  // the map's order writes lines sorted by service, then account.
  for (const auto& [key, password] : items)
    text += fmt::format("{} {} {}\n", common::to_hex(key.first), common::to_hex(key.second), common::to_hex(password));
  ::chmod(path.c_str(), 0600);  // an existing file keeps its mode through write_atomic
  files::write_atomic(path, text, 0600);
}

// Runs `body` on the items under the file's lock; `body` returns the answer and
// whether the items must be written back.
template <class F>
Answer with_items(F body) {
  // Test modes answer before the file, its folder or its lock are touched.
  if (auto a = behaviour()) return *a;
  try {
    fs::path path = file();
    files::ensure_dir(path.parent_path(), 0700);
    files::Lock lock(fs::path(path) += ".lock");
    // load throws on a damaged file, so body never sees it and it is never saved over; the caller
    // gets Error instead.
    Items items = load(path);
    auto [answer, dirty] = body(items);
    if (dirty) save(path, items);
    return answer;
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace

Answer find(std::string_view service, std::string_view account) {
  return with_items([&](Items& items) {
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::pair{Answer{Status::NotFound, {}, {}}, false};
    return std::pair{Answer{Status::Ok, it->second, {}}, false};
  });
}

Answer put(std::string_view service, std::string_view account, std::string_view password) {
  return with_items([&](Items& items) {
    items[{std::string(service), std::string(account)}] = std::string(password);
    return std::pair{Answer{Status::Ok, {}, {}}, true};
  });
}

Answer erase(std::string_view service, std::string_view account) {
  return with_items([&](Items& items) {
    bool had = items.erase({std::string(service), std::string(account)}) > 0;
    // The file is rewritten only when an item was actually removed.
    return std::pair{Answer{had ? Status::Ok : Status::NotFound, {}, {}}, had};
  });
}

}  // namespace platform::keychain
