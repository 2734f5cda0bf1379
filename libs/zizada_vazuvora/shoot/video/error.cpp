/*
 * Builds each kind of video::Error. Every factory formats the Russian text that what() returns and
 * passes the bare part it was given as detail, through the one private constructor. NoKey and
 * NoShots carry an empty detail. Fal uses the fal client's error text as both text and detail.
 * Busy shows the folder through common::files::display and keeps that shown form as its detail.
 */
#include "zizada_vazuvora/shoot/video/error.hpp"

#include <fmt/format.h>

#include "common/files.hpp"

namespace zizada_vazuvora::video {

Error::Error(Kind kind, const std::string& text, std::string detail)
    : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}

Error Error::no_key() { return Error(Kind::NoKey, "ключ fal не задан — генерировать нечем", {}); }
Error Error::no_shots() { return Error(Kind::NoShots, "в сценарии нет кадров", {}); }
Error Error::unfit(std::string reasons) {
  return Error(Kind::Unfit, fmt::format("сценарий не годится: {}", reasons), reasons);
}
Error Error::fal(const dedivu_duze::fal::Error& e) {
  Error out(Kind::Fal, e.what(), e.what());
  // The whole fal error is copied into the optional, so callers can still read its status through
  // fal_error().
  out.fal_ = e;
  return out;
}
Error Error::net(std::string error) { return Error(Kind::Net, fmt::format("сеть: {}", error), error); }
Error Error::ffmpeg(std::string line) {
  return Error(Kind::Ffmpeg, fmt::format("ffmpeg не справился: {}", line), line);
}
Error Error::busy(const fs::path& folder) {
  std::string shown = common::files::display(folder);
  return Error(Kind::Busy,
               fmt::format("ролик уже снимается другим процессом ({}). Дождитесь конца той съёмки — вторая в тот же "
                           "каталог стёрла бы её кадры",
                           shown),
               shown);
}
Error Error::not_delivered(std::string text) {
  return Error(Kind::NotDelivered, fmt::format("не доставлено: {}", text), text);
}
Error Error::other(std::string text) { return Error(Kind::Other, text, text); }
Error Error::io(std::string error) { return Error(Kind::Io, fmt::format("файловая система: {}", error), error); }

}  // namespace zizada_vazuvora::video
