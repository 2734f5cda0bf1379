// The errors of the component layer: loading and checking manifests, and the
// supervisor's operations on components. Each carries its fields and shows a
// Russian text built from them; an underlying fault shows as its own text.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace dedivu_duze::error {

enum class Kind {
  ManifestDir,          // dir, source
  ManifestParse,        // path, source
  DuplicateId,          // id
  ServiceWithoutStart,  // id
  UnknownDependency,    // id, dependency
  DependencyCycle,      // ids
  UnknownComponent,     // id
  NotAService,          // id
  Spawn,                // id, cmd, source
  Stop,                 // id, source
};

class Error : public std::runtime_error {
 public:
  static Error manifest_dir(std::string dir, std::string source);
  static Error manifest_parse(std::string path, std::string source);
  static Error duplicate_id(std::string id);
  static Error service_without_start(std::string id);
  static Error unknown_dependency(std::string id, std::string dependency);
  static Error dependency_cycle(std::vector<std::string> ids);
  static Error unknown_component(std::string id);
  static Error not_a_service(std::string id);
  static Error spawn(std::string id, std::string cmd, std::string source);
  static Error stop(std::string id, std::string source);

  Kind kind() const { return kind_; }
  // The path of ManifestDir (`dir`) and ManifestParse (`path`).
  const std::string& path() const { return path_; }
  const std::string& id() const { return id_; }
  const std::string& dependency() const { return dependency_; }
  const std::vector<std::string>& ids() const { return ids_; }
  const std::string& cmd() const { return cmd_; }
  // The underlying fault's text (ManifestDir, ManifestParse, Spawn, Stop).
  const std::string& source() const { return source_; }

 private:
  Error(Kind kind, std::string text);

  Kind kind_;
  std::string path_, id_, dependency_, cmd_, source_;
  std::vector<std::string> ids_;
};

}  // namespace dedivu_duze::error
