/*
 * Reads the folder rules from the environment at each call and converts the settings record to and
 * from JSON. parse walks the document with json::Record: required and optional keys go into their
 * own handlers, and finish() completes the record. load checks UTF-8 before parse. to_text writes
 * every field in a fixed order, and save writes that text to a private file. edit joins load (or
 * the defaults when the file is missing), the caller's change, and save, and it never writes over
 * a file that exists but does not load.
 */
#include "dedivu_duze/settings/config.hpp"

#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "platform/env.hpp"

namespace dedivu_duze::config {

namespace json = common::json;

// The index is the enum value, so this list must keep Channel's order; parse and the settings file
// use the same strings.
std::string_view tag(Channel c) {
  static constexpr std::string_view tags[] = {"dev", "beta", "stable"};
  return tags[static_cast<int>(c)];
}

fs::path home_dir() {
  // platform::env rather than env_nonempty: an empty USERPROFILE or HOME is returned as is, giving
  // the empty path.
  if (auto v = platform::env("USERPROFILE")) return *v;
  if (auto v = platform::env("HOME")) return *v;
  return ".";
}

fs::path state_dir() {
  // An empty AMBREL_STATE_DIR falls back, so with HOME="" and no USERPROFILE the state folder is
  // ".ambrel".
  if (auto v = platform::env_nonempty("AMBREL_STATE_DIR")) return *v;
  return home_dir() / ".ambrel";
}

fs::path path() { return state_dir() / "ambrel.json"; }

std::string machine_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto v = platform::env(name); v && common::unicode::valid(*v)) return *v;
  return "ambrel";
}

fs::path tools_runtime_dir(const fs::path& state) {
  // An empty AMBREL_RUNTIME counts as set and yields the empty relative path, not state/"runtime".
  if (auto v = platform::env("AMBREL_RUNTIME")) return *v;
  return state / "runtime";
}

std::optional<fs::path> launchd_home() {
  // An empty HOME would put the entry in the current folder, so it counts as none.
  auto h = platform::env_nonempty("HOME");
  // A HOME that is not valid UTF-8 counts as none as well.
  if (!h || !common::unicode::valid(*h)) return std::nullopt;
  return fs::path(*h);
}

std::optional<std::string> gateway_port_override() { return platform::env_nonempty("VIREZOV_GATEWAY_PORT"); }

std::optional<fs::path> local_app_data() {
  if (auto v = platform::env("LOCALAPPDATA")) return fs::path(*v);
  return std::nullopt;
}

fs::path temp_dir() {
  if (auto v = platform::env_nonempty("TMPDIR")) return *v;
  return "/tmp";
}

// Matches the default of Config::meetings_language.
std::string язык_встреч() { return "ru"; }

// Only the two folders depend on the environment; every other field keeps its member initialiser.
// With HOME=/home/u and no USERPROFILE, workspace is /home/u/VriskSpace.
Config Config::defaults() {
  Config c;
  c.workspace = home_dir() / "VriskSpace";
  c.data_dir = home_dir() / "Ambrel";
  return c;
}

namespace {

// Builds a handler for an optional field: JSON null clears the slot, and any other value is read
// into it. The lambda holds `slot` by reference, so the field must outlive the use of the handler;
// in parse it is a member of the local record.
template <class T, class F>
std::function<void(const json::Value&)> opt(std::optional<T>& slot, F read) {
  return [&slot, read](const json::Value& v) {
    if (v.is_null()) slot.reset();
    else slot = read(v);
  };
}

// Paths come from JSON strings only: null or a number is refused with a positioned type error.
std::string read_path(const json::Value& v) { return json::as_string(v); }

// Only host and user are required; a missing port or folder keeps the Mailbox defaults, which the
// tests show as 993 and "INBOX".
mail::Mailbox read_mailbox(const json::Value& v) {
  mail::Mailbox m;
  json::Record(v, "struct Mailbox")
      .required("host", [&](const json::Value& x) { m.host = json::as_string(x); })
      .optional("port", [&](const json::Value& x) { m.port = json::as_u16(x); })
      .required("user", [&](const json::Value& x) { m.user = json::as_string(x); })
      .optional("folder", [&](const json::Value& x) { m.folder = json::as_string(x); })
      .finish();
  return m;
}

// The first error Record meets aborts the parse with its position, so no partly filled record is
// returned. A duplicate or missing required key is refused, and unknown keys are ignored.
Config parse(std::string_view text) {
  json::Value doc = json::parse(common::files::skip_bom(text));
  Config c;
  json::Record(doc, "struct Config")
      .required("mode",
                [&](const json::Value& x) {
                  // json::tag returns the index in this list, which is cast to the enum, so the
                  // list must follow manifest::Mode's declaration order and match manifest::tag.
                  c.mode = static_cast<manifest::Mode>(json::tag(x, {"recorder", "node", "standalone"}));
                })
      .optional("channel",
                [&](const json::Value& x) {
                  c.channel = static_cast<Channel>(json::tag(x, {"dev", "beta", "stable"}));
                })
      .optional("pinned_version", opt(c.pinned_version, json::as_string))
      .optional("meetings_language", [&](const json::Value& x) { c.meetings_language = json::as_string(x); })
      .required("workspace", [&](const json::Value& x) { c.workspace = read_path(x); })
      .optional("workspace_quota_gb", [&](const json::Value& x) { c.workspace_quota_gb = json::as_u64(x); })
      .required("data_dir", [&](const json::Value& x) { c.data_dir = read_path(x); })
      .optional("meetings_dir", opt(c.meetings_dir, [](const json::Value& x) { return fs::path(read_path(x)); }))
      .optional("autostart", [&](const json::Value& x) { c.autostart = json::as_bool(x); })
      .optional("configured", [&](const json::Value& x) { c.configured = json::as_bool(x); })
      .optional("local_model", opt(c.local_model, json::as_string))
      .optional("link_port",
                [&](const json::Value& x) {
                  // as_u16 first refuses values above 65535 (70000 gives "expected u16"). The
                  // check below then refuses the two values that still fit.
                  c.link_port = json::as_u16(x);
                  // The pairing listener sits on link_port + 1, and port 0 would
                  // never be reachable by the watchdog's self-connect.
                  if (c.link_port == 0 || c.link_port == 65535) json::invalid_value(x, "a port from 1 to 65534");
                })
      .optional("brain_lan", opt(c.brain_lan, json::as_string))
      .optional("brain_tailnet", opt(c.brain_tailnet, json::as_string))
      .optional("brain_manual", opt(c.brain_manual, json::as_string))
      .optional("telegram_allow_from",
                [&](const json::Value& x) { c.telegram_allow_from = json::as_list<std::string>(x, json::as_string); })
      .optional("people", [&](const json::Value& x) { c.people = people::read_people(x); })
      .optional("sandbox_level",
                [&](const json::Value& x) {
                  // The same index-to-enum cast: this list must match sandbox::Level's order and
                  // the `levels` array in to_text.
                  c.sandbox_level = static_cast<sandbox::Level>(json::tag(x, {"read-only", "project", "full"}));
                })
      .optional("mailbox", opt(c.mailbox, read_mailbox))
      .optional("cloud_proxy", opt(c.cloud_proxy, json::as_string))
      .finish();
  return c;
}

// Absent optionals are written as null rather than left out; the opt handlers read null back to
// nullopt, so a saved record loads back equal.
json::OrderedJson nullable(const std::optional<std::string>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

}  // namespace

// The UTF-8 check comes first, so such a file is refused without a position. A file that cannot be
// read throws from files::read, and edit tells "missing" apart by its error code.
Config Config::load(const fs::path& file) {
  std::string text = common::files::read(file);
  if (!common::unicode::valid(text)) throw std::runtime_error("stream did not contain valid UTF-8");
  return parse(text);
}

// Any failure, a missing file included, yields the defaults; nothing is written.
Config Config::load_or_default(const fs::path& file) {
  try {
    return load(file);
  } catch (const std::exception&) {
    return defaults();
  }
}

// Writes every field, absent ones as null, in this fixed order. The output is compared byte for
// byte with a golden file, and writing it again must give the same text.
std::string Config::to_text() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["mode"] = manifest::tag(mode);
  j["channel"] = tag(channel);
  j["pinned_version"] = nullable(pinned_version);
  j["meetings_language"] = meetings_language;
  j["workspace"] = workspace.string();
  j["workspace_quota_gb"] = workspace_quota_gb;
  j["data_dir"] = data_dir.string();
  j["meetings_dir"] = meetings_dir ? json::OrderedJson(meetings_dir->string()) : json::OrderedJson(nullptr);
  j["autostart"] = autostart;
  j["configured"] = configured;
  j["local_model"] = nullable(local_model);
  j["link_port"] = link_port;
  j["brain_lan"] = nullable(brain_lan);
  j["brain_tailnet"] = nullable(brain_tailnet);
  j["brain_manual"] = nullable(brain_manual);
  j["telegram_allow_from"] = telegram_allow_from;
  j["people"] = people::to_json(people);
  // Indexed by the enum value, so its order must stay in step with parse's list for sandbox_level.
  static constexpr std::string_view levels[] = {"read-only", "project", "full"};
  j["sandbox_level"] = levels[static_cast<int>(sandbox_level)];
  // All four mailbox fields are written, so defaults that were absent on load become explicit in
  // the file.
  if (mailbox) {
    json::OrderedJson m = json::OrderedJson::object();
    m["host"] = mailbox->host;
    m["port"] = mailbox->port;
    m["user"] = mailbox->user;
    m["folder"] = mailbox->folder;
    j["mailbox"] = std::move(m);
  } else {
    j["mailbox"] = nullptr;
  }
  j["cloud_proxy"] = nullable(cloud_proxy);
  return json::pretty(j);
}

// to_text runs first, so a path that cannot be encoded throws before the folder or the file is
// touched.
void Config::save(const fs::path& file) const {
  std::string text = to_text();  // throws for a path that is not UTF-8, before anything is written
  // The state folder: made 0700, or made so when it was wider (secrets.env lies there too).
  common::files::ensure_private_dir(file.parent_path());
  // The file may hold a proxy URL with a password: it is private, also when
  // an older one was readable by others.
  common::files::write_private(file, text);
}

// Only "no such file" starts from the defaults. Any other read error or parse error becomes a
// runtime_error, and the file stays as it is. An exception from `change` also propagates before
// save, so nothing is written.
void Config::edit(const fs::path& file, const std::function<void(Config&)>& change) {
  Config settings;
  try {
    settings = load(file);
  } catch (const std::system_error& e) {
    // Compares the error code with the portable condition, so the same check holds for whatever
    // native code the platform reports.
    if (e.code() != std::errc::no_such_file_or_directory)
      throw std::runtime_error(fmt::format("настройки {} не читаются: {}", common::files::display(file), e.what()));
    settings = defaults();
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("настройки {} не читаются: {}", common::files::display(file), e.what()));
  }
  change(settings);
  settings.save(file);
}

// A non-empty people list wins outright; otherwise People::from_ids builds the list from
// telegram_allow_from (the tests show the first id as the owner).
people::People Config::who_can() const {
  if (!people.empty()) return people;
  return people::People::from_ids(telegram_allow_from);
}

}  // namespace dedivu_duze::config
