/*
 * Builds and checks the set of component manifests. It reads the "json" files of a folder, or the
 * built-in texts when that folder is absent. `from_manifests` rejects repeated ids, a service
 * without `start`, unknown dependencies and dependency cycles. Cycles are found by running
 * `start_order` once. `start_order` and `for_mode` return pointers into `manifests_`, so those
 * pointers last as long as the set does.
 */
#include "dedivu_duze/components/manifest_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"

namespace dedivu_duze::manifest {

namespace fs = std::filesystem;
using error::Error;

ManifestSet ManifestSet::from_manifests(std::vector<Manifest> manifests) {
  // These views refer to the ids inside `manifests` and are used only before that vector is moved
  // into the set.
  std::set<std::string_view> ids;
  for (const auto& m : manifests) {
    if (!ids.insert(m.id).second) throw Error::duplicate_id(m.id);
    if (m.kind == Kind::Service && !m.start) throw Error::service_without_start(m.id);
  }
  // A second pass is needed because a dependency may name a manifest that comes later in the list.
  for (const auto& m : manifests)
    for (const auto& d : m.depends_on)
      if (!ids.contains(d)) throw Error::unknown_dependency(m.id, d);
  ManifestSet set(std::move(manifests));
  // The order itself is discarded; the call is made so that a cycle is reported now.
  set.start_order();
  return set;
}

ManifestSet ManifestSet::embedded() {
  std::vector<Manifest> list;
  list.reserve(builtin_table().size());
  for (const auto& b : builtin_table()) {
    try {
      list.push_back(parse(b.text));
    } catch (const common::json::Error& e) {
      // A parse fault in a built-in text is reported under that entry's name.
      throw Error::manifest_parse(fmt::format("<вшитый {}>", b.name), e.what());
    }
  }
  return from_manifests(std::move(list));
}

namespace {

// The part of a file name after its last dot; none without a dot or when the
// only dot starts the name (".json").
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  // For "a.b.json" this gives "json"; ".json" and a name without a dot give none.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The whole entry as UTF-8 text, or the operating system's reason why not.
std::string read_text(const fs::path& path) {
  common::Fd f = common::Fd::open(path, O_RDONLY);
  if (!f) throw Error::manifest_dir(common::files::display(path), std::strerror(errno));
  std::string text;
  // A nonzero result is the error number of the failed read.
  if (int err = common::io::read_to_end(f.get(), text))
    throw Error::manifest_dir(common::files::display(path), std::strerror(err));
  if (!common::unicode::valid(text))
    throw Error::manifest_dir(common::files::display(path), "stream did not contain valid UTF-8");
  return text;
}

}  // namespace

ManifestSet ManifestSet::for_machine(const fs::path& dir) {
  std::error_code ec;
  // A path that is missing, is not a folder, or cannot be examined falls back to the built-in set.
  if (!fs::is_directory(dir, ec)) return embedded();

  auto listing_failed = [&](const std::error_code& e) {
    return Error::manifest_dir(common::files::display(dir), e.message());
  };
  std::vector<Manifest> list;
  fs::directory_iterator it(dir, ec);
  if (ec) throw listing_failed(ec);
  // An error from `increment` is checked at the top of the loop, or after it when the loop has
  // ended. The list follows the order in which the file system lists entries.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw listing_failed(ec);
    const fs::path& path = it->path();
    // Only the exact, case-sensitive extension "json" is read; other entries are skipped.
    if (extension(path.filename().native()) != "json") continue;
    std::string text = read_text(path);
    try {
      list.push_back(parse(common::files::skip_bom(text)));
    } catch (const common::json::Error& e) {
      throw Error::manifest_parse(common::files::display(path), e.what());
    }
  }
  if (ec) throw listing_failed(ec);
  return from_manifests(std::move(list));
}

std::vector<const Manifest*> ManifestSet::start_order() const {
  std::vector<const Manifest*> order;
  order.reserve(manifests_.size());
  std::set<std::string_view> placed;
  // Each pass places every manifest whose dependencies are all placed, in `manifests_` order. For
  // [b depending on a, a], pass one places a and pass two places b.
  while (order.size() < manifests_.size()) {
    bool progress = false;
    for (const auto& m : manifests_) {
      if (placed.contains(m.id)) continue;
      bool ready = std::all_of(m.depends_on.begin(), m.depends_on.end(),
                               [&](const std::string& d) { return placed.contains(d); });
      if (!ready) continue;
      placed.insert(m.id);
      order.push_back(&m);
      progress = true;
    }
    // A pass that places nothing leaves only manifests waiting on each other. Unknown dependencies
    // cannot cause this, because `from_manifests` rejects them first. All unplaced ids are
    // reported, including those that only wait on a cycle.
    if (!progress) {
      std::vector<std::string> rest;
      for (const auto& m : manifests_)
        if (!placed.contains(m.id)) rest.push_back(m.id);
      throw Error::dependency_cycle(std::move(rest));
    }
  }
  return order;
}

std::vector<const Manifest*> ManifestSet::for_mode(Mode mode) const {
  std::set<std::string_view> wanted;
  for (const auto& m : manifests_)
    if (m.modes.empty() || std::find(m.modes.begin(), m.modes.end(), mode) != m.modes.end()) wanted.insert(m.id);
  // Repeats until a pass adds nothing, so dependencies are pulled in transitively. If c (Node)
  // depends on b and b on a (Recorder), then mode Node yields all three.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& m : manifests_)
      if (wanted.contains(m.id))
        for (const auto& d : m.depends_on) grew |= wanted.insert(d).second;
  }
  std::vector<const Manifest*> out;
  // The result follows `manifests_` order, not the start order.
  for (const auto& m : manifests_)
    if (wanted.contains(m.id)) out.push_back(&m);
  return out;
}

}  // namespace dedivu_duze::manifest
