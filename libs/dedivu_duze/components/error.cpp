/*
 * Each factory builds the Error with its Kind and a Russian message formatted from its arguments,
 * then moves those same arguments into the fields that Kind lists; every other field stays empty.
 * The constructor is private, so outside code makes errors only through these factories and each
 * Kind's fields are filled in one place.
 */
#include "dedivu_duze/components/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dedivu_duze::error {

Error::Error(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}

Error Error::manifest_dir(std::string dir, std::string source) {
  // The message is formatted before the fields take the strings by move; swapping the two steps
  // would format moved-from strings.
  Error e(Kind::ManifestDir, fmt::format("не прочитать каталог манифестов {}: {}", dir, source));
  // The directory goes into path_, so path() serves ManifestDir as well as ManifestParse.
  e.path_ = std::move(dir);
  e.source_ = std::move(source);
  return e;
}

Error Error::manifest_parse(std::string path, std::string source) {
  Error e(Kind::ManifestParse, fmt::format("манифест {} не разобрать: {}", path, source));
  e.path_ = std::move(path);
  e.source_ = std::move(source);
  return e;
}

Error Error::duplicate_id(std::string id) {
  Error e(Kind::DuplicateId, fmt::format("компонент {} объявлен дважды", id));
  e.id_ = std::move(id);
  return e;
}

Error Error::service_without_start(std::string id) {
  Error e(Kind::ServiceWithoutStart, fmt::format("сервис {} не указывает, чем запускаться (start)", id));
  e.id_ = std::move(id);
  return e;
}

Error Error::unknown_dependency(std::string id, std::string dependency) {
  Error e(Kind::UnknownDependency, fmt::format("компонент {} зависит от неизвестного {}", id, dependency));
  e.id_ = std::move(id);
  e.dependency_ = std::move(dependency);
  return e;
}

Error Error::dependency_cycle(std::vector<std::string> ids) {
  // The cycle is shown joined by ", ": ids {"a", "b"} show as "a, b", while ids() keeps them as a
  // list.
  Error e(Kind::DependencyCycle, fmt::format("цикл в зависимостях: {}", fmt::join(ids, ", ")));
  e.ids_ = std::move(ids);
  return e;
}

Error Error::unknown_component(std::string id) {
  Error e(Kind::UnknownComponent, fmt::format("нет компонента {}", id));
  e.id_ = std::move(id);
  return e;
}

Error Error::not_a_service(std::string id) {
  Error e(Kind::NotAService, fmt::format("компонент {} — не сервис, его нельзя запускать", id));
  e.id_ = std::move(id);
  return e;
}

// The command is kept as the single string given, both in the text and in cmd().
Error Error::spawn(std::string id, std::string cmd, std::string source) {
  Error e(Kind::Spawn, fmt::format("не запустить {} ({}): {}", id, cmd, source));
  e.id_ = std::move(id);
  e.cmd_ = std::move(cmd);
  e.source_ = std::move(source);
  return e;
}

Error Error::stop(std::string id, std::string source) {
  Error e(Kind::Stop, fmt::format("не остановить {}: {}", id, source));
  e.id_ = std::move(id);
  e.source_ = std::move(source);
  return e;
}

}  // namespace dedivu_duze::error
