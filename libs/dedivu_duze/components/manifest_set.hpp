// The validated, ordered set of component manifests a machine works with.
//
// A set keeps its manifests in the order they were given (built-in table order,
// or the order the folder listing delivered the files); the start order is
// computed on demand. Every set that exists has distinct ids, a start command
// for every service, only known dependencies and no dependency cycle. A set is
// never changed after construction, so any number of threads may read it.
//
// Errors are dedivu_duze::error::Error: ManifestDir and ManifestParse from the
// loaders, DuplicateId, ServiceWithoutStart, UnknownDependency and
// DependencyCycle from the checks, the first fault found winning.
//
// Implemented in manifest_set.cpp; the built-in manifests (`builtin_table`) in
// builtin_manifests.cpp.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "dedivu_duze/components/error.hpp"
#include "dedivu_duze/components/manifest.hpp"

namespace dedivu_duze::manifest {

class ManifestSet {
 public:
  // Checks the list: one pass for repeated ids and services without `start`
  // (the earliest offender wins), one for unknown dependencies, then the
  // start order must exist. Throws error::Error.
  static ManifestSet from_manifests(std::vector<Manifest> manifests);

  // The six built-in manifests, parsed in table order. A text that does not
  // parse is ManifestParse with the path "<вшитый {id}>".
  static ManifestSet embedded();

  // The machine's set: the ".json" files of the folder `dir` (one manifest
  // each, in listing order) when `dir` is a folder, else the built-in set. The
  // two are never merged: an existing folder without manifests is an empty set.
  static ManifestSet for_machine(const std::filesystem::path& dir);

  // Dependency order: passes in set order, each placing every manifest whose
  // dependencies are placed (at once, so later ones in the same pass see it).
  // A pass that places nothing is DependencyCycle naming everything unplaced.
  std::vector<const Manifest*> start_order() const;

  // The manifests a role needs, in set order: those whose `modes` is empty or
  // names the role, and everything they depend on, transitively.
  std::vector<const Manifest*> for_mode(Mode mode) const;

  const std::vector<Manifest>& manifests() const { return manifests_; }
  std::size_t size() const { return manifests_.size(); }
  bool empty() const { return manifests_.empty(); }
  auto begin() const { return manifests_.begin(); }
  auto end() const { return manifests_.end(); }

 private:
  explicit ManifestSet(std::vector<Manifest> manifests) : manifests_(std::move(manifests)) {}
  std::vector<Manifest> manifests_;
};

// The built-in manifest texts, in the order `embedded` reads them.
struct Builtin {
  std::string_view name;  // equals the id inside the text
  std::string_view text;
};
std::span<const Builtin> builtin_table();

}  // namespace dedivu_duze::manifest
