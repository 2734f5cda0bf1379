// Fuzz target: a component manifest file as the loader reads it. A manifest
// that reads is written out (in the documented format, by the writer below)
// and read back as the same manifest; one that does not is refused with a
// positioned error. A manifest that reads joins the built-in set: the set's
// checks either refuse it or give a start order with every dependency first.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "dedivu_duze/components/manifest.hpp"
#include "dedivu_duze/components/manifest_set.hpp"
#include "fuzz_check.hpp"

namespace {

namespace manifest = dedivu_duze::manifest;
using J = common::json::OrderedJson;

J command(const manifest::Command& c) {
  J j = J::object();
  j["cmd"] = c.cmd;
  j["args"] = c.args;
  j["env"] = J::object();
  for (const auto& [k, v] : c.env) j["env"][k] = v;
  j["secrets"] = c.secrets;
  j["cwd"] = c.cwd ? J(*c.cwd) : J(nullptr);
  return j;
}

// An optional key: null when absent.
template <class T>
J opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_same_v<T, manifest::Command>) return command(*v);
  else return J(*v);
}

J write(const manifest::Manifest& m) {
  J j = J::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["kind"] = manifest::tag(m.kind);
  j["description"] = opt(m.description);
  j["explain"] = opt(m.explain);
  j["modes"] = J::array();
  for (auto mode : m.modes) j["modes"].push_back(manifest::tag(mode));
  if (m.install) {
    J i = J::object();
    i["winget"] = opt(m.install->winget);
    i["brew"] = opt(m.install->brew);
    i["cmd"] = opt(m.install->cmd);
    i["windows"] = opt(m.install->windows);
    i["macos"] = opt(m.install->macos);
    j["install"] = i;
  } else {
    j["install"] = nullptr;
  }
  if (m.probe) {
    if (auto* c = std::get_if<manifest::Command>(&*m.probe)) j["probe"] = {{"command", command(*c)}};
    else j["probe"] = {{"path", std::get<manifest::PathProbe>(*m.probe).path}};
  } else {
    j["probe"] = nullptr;
  }
  j["start"] = opt(m.start);
  j["restart"] = manifest::tag(m.restart);
  if (m.health) {
    J body;
    std::string key;
    const auto& check = m.health->check;
    if (auto* h = std::get_if<manifest::HttpCheck>(&check)) {
      key = "http";
      body = {{"url", h->url}};
    } else if (auto* t = std::get_if<manifest::TcpCheck>(&check)) {
      key = "tcp";
      body = {{"addr", t->addr}};
    } else if (auto* c = std::get_if<manifest::Command>(&check)) {
      key = "command";
      body = command(*c);
    } else {
      key = "process";
      body = J::object();
    }
    body["interval_s"] = m.health->interval_s;
    J h = J::object();
    h[key] = body;
    j["health"] = h;
  } else {
    j["health"] = nullptr;
  }
  j["start_grace_s"] = m.start_grace_s;
  j["resources"] = {{"vram_mb", m.resources.vram_mb}, {"ram_mb", m.resources.ram_mb}};
  j["depends_on"] = m.depends_on;
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  manifest::Manifest m;
  try {
    m = manifest::parse(text);
  } catch (const common::json::Error& e) {
    fuzz::positioned(e, text);
    return 0;
  }
  for (const auto& again : {common::json::pretty(write(m)), common::json::compact(write(m))})
    fuzz::check(manifest::parse(again) == m, "a manifest does not read back");

  // Beside the built-in ones, as a folder of manifests would have it.
  static const auto builtin = manifest::ManifestSet::embedded();
  std::vector<manifest::Manifest> all(builtin.begin(), builtin.end());
  all.push_back(m);
  try {
    auto set = manifest::ManifestSet::from_manifests(all);
    auto order = set.start_order();
    fuzz::check(order.size() == set.size(), "the start order leaves a manifest out");
    for (std::size_t i = 0; i < order.size(); ++i)
      for (const auto& dep : order[i]->depends_on) {
        auto at = std::find_if(order.begin(), order.end(), [&](const auto* o) { return o->id == dep; });
        fuzz::check(at != order.end() && at < order.begin() + static_cast<std::ptrdiff_t>(i),
                    "a manifest starts before its dependency");
      }
    for (auto mode : {manifest::Mode::Recorder, manifest::Mode::Node, manifest::Mode::Standalone})
      (void)set.for_mode(mode);
  } catch (const dedivu_duze::error::Error&) {
    // Refused by the set's checks (a repeated id, a service without start, ...).
  }
  return 0;
}
