/*
 * Reads, writes and edits the list of devices allowed onto the link. `parse` and `load` turn JSON
 * text or a file into a Trust, and `to_text` and `save` write it back in a fixed key order. `add`,
 * `allows` and `revoke` work on the in-memory vector. `Watch` keeps the file's last modification
 * time, and `poll` reloads the file through `Trust::load` when that time changes.
 */
#include "duvovo_zazi/trust.hpp"

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/out.hpp"

namespace duvovo_zazi::trust {

namespace json = common::json;

TrustError::TrustError(std::string message, std::string name, std::string fingerprint)
    : std::runtime_error(std::move(message)), name_(std::move(name)), fingerprint_(std::move(fingerprint)) {}

TrustError TrustError::brain_already_paired(std::string name, std::string fingerprint) {
  // The message is formatted before the next line moves `name` and `fingerprint` away; swapping
  // the two would format moved-from strings.
  auto message = fmt::format("мозг уже сопряжён: {} ({}). Отзовите его, если меняете машину", name, fingerprint);
  return TrustError(std::move(message), std::move(name), std::move(fingerprint));
}

namespace {

Trusted read_entry(const json::Value& v) {
  Trusted t;
  json::Record(v, "struct Trusted")
      .required("name", [&](const json::Value& x) { t.device.name = json::as_string(x); })
      .required("key", [&](const json::Value& x) { t.device.key = pair::hex32::read(x); })
      .required("role", [&](const json::Value& x) { t.device.role = pair::read_role(x); })
      .required("paired_at", [&](const json::Value& x) { t.paired_at = json::as_u64(x); })
      .finish();
  return t;
}

}  // namespace

Trust Trust::parse(std::string_view text) {
  // Leading byte-order marks are stripped first; the tests pass two in a row.
  json::Value root = json::parse(common::files::skip_bom(text));
  Trust list;
  json::Record(root, "struct Trust")
      .optional("devices", [&](const json::Value& x) { list.devices = json::as_list<Trusted>(x, read_entry); })
      .finish();
  return list;
}

Trust Trust::load(const fs::path& path) {
  auto text = common::files::read_if_exists(path);
  // A missing file is an empty list. Other read failures throw from outside the try below, so they
  // stay std::system_error.
  if (!text) return {};
  try {
    return parse(*text);
  } catch (const std::exception& e) {
    // The reader's own text, with the file it is about.
    throw std::runtime_error(fmt::format("{}: {}", common::files::display(path), e.what()));
  }
}

// `paired_at` is appended after the device's own keys, and the ordered JSON keeps insertion order,
// so equal lists give identical text.
std::string Trust::to_text() const {
  json::OrderedJson entries = json::OrderedJson::array();
  for (const auto& t : devices) {
    json::OrderedJson e = t.device.to_json();
    e["paired_at"] = t.paired_at;
    entries.push_back(std::move(e));
  }
  json::OrderedJson root;
  root["devices"] = std::move(entries);
  return json::pretty(root);
}

void Trust::save(const fs::path& path) const { common::files::write_private(path, to_text()); }

void Trust::add(const pair::Device& device, std::chrono::system_clock::time_point now) {
  // Only the first brain entry is compared. For example, with the brain of key 2 listed, adding
  // key 2 again falls through and is replaced below, while key 9 throws and leaves the list
  // unchanged. Nodes skip the check.
  if (device.role == pair::Role::Brain) {
    for (const auto& t : devices) {
      if (t.device.role != pair::Role::Brain) continue;
      if (t.device.key != device.key) throw TrustError::brain_already_paired(t.device.name, t.fingerprint());
      break;  // only the first brain entry counts
    }
  }
  // duration_cast truncates toward zero, so 1999 ms gives 1. A time before the epoch, such as -5
  // s, becomes 0.
  auto since = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t paired_at = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  // Only the first entry with the key is replaced; duplicates from a hand-edited file stay.
  for (auto& t : devices) {
    if (t.device.key == device.key) {
      t = {device, paired_at};
      return;
    }
  }
  devices.push_back({device, paired_at});
}

bool Trust::allows(const Bytes32& key) const {
  for (const auto& t : devices)
    if (t.device.key == key) return true;
  return false;
}

bool Trust::revoke(std::string_view fingerprint) {
  return std::erase_if(devices, [&](const Trusted& t) { return t.fingerprint() == fingerprint; }) > 0;
}

namespace {
std::optional<fs::file_time_type> mtime(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}
}  // namespace

// `path_` is declared before `seen_`, so it is initialised first and `mtime` reads the moved-in
// path.
Watch::Watch(fs::path path) : path_(std::move(path)), seen_(mtime(path_)) {}

std::optional<Trust> Watch::poll(const std::function<void(const Trust&)>& apply) {
  auto now = mtime(path_);
  // A missing file returns before `seen_` changes. The last time seen survives the removal, and a
  // file restored with that same time is not reloaded.
  if (!now || now == seen_) return std::nullopt;
  // Remembered before loading, so a file that does not read is reported once
  // and read again only after its next change.
  seen_ = now;
  Trust list;
  try {
    list = Trust::load(path_);
  } catch (const std::exception& e) {
    common::out::line("список доверенных не прочитался ({}), пробую позже", e.what());
    return std::nullopt;
  }
  if (apply) apply(list);
  common::out::line("список доверенных перечитан: устройств {}", list.devices.size());
  return list;
}

}  // namespace duvovo_zazi::trust
