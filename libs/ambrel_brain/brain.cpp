/*
 * Builds each Error kind with its shown text. Each factory formats that text before moving the
 * detail into the Error, since a moved-from detail could no longer be formatted.
 */
#include "ambrel_brain/brain.hpp"

#include <fmt/format.h>

namespace ambrel_brain {

Error::Error(Kind kind, std::string detail, std::uint64_t seconds, const std::string& display)
    : std::runtime_error(display), kind_(kind), detail_(std::move(detail)), seconds_(seconds) {}

Error Error::no_answer(std::string detail) {
  auto display = fmt::format("мозг не отвечает: {}", detail);
  return Error(Kind::NoAnswer, std::move(detail), 0, display);
}

Error Error::refused(std::string detail) {
  auto display = fmt::format("мозг вернул ошибку: {}", detail);
  return Error(Kind::Refused, std::move(detail), 0, display);
}

Error Error::timeout(std::uint64_t seconds) {
  // Timeout keeps an empty detail and carries its seconds both in the shown text and in seconds().
  return Error(Kind::Timeout, {}, seconds, fmt::format("мозг не ответил за {} с", seconds));
}

Error Error::no_local_model(std::string reason) {
  auto display = fmt::format("{}, а локальной модели на этой машине нет", reason);
  return Error(Kind::NoLocalModel, std::move(reason), 0, display);
}

}  // namespace ambrel_brain
