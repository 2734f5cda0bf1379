// The error of shooting, casting and assembly: one of ten kinds, each shown
// as a Russian text (`what()`), with what it carries kept apart for callers
// that look inside (`detail`, and the fal client's own error for `Fal`).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "dedivu_duze/spending/fal.hpp"

namespace zizada_vazuvora::video {

namespace fs = std::filesystem;

class Error : public std::runtime_error {
 public:
  enum class Kind { NoKey, NoShots, Unfit, Fal, Net, Ffmpeg, Busy, NotDelivered, Other, Io };

  // "ключ fal не задан — генерировать нечем"
  static Error no_key();
  // "в сценарии нет кадров"
  static Error no_shots();
  // "сценарий не годится: {reasons}"
  static Error unfit(std::string reasons);
  // The fal client's error, shown by its own text.
  static Error fal(const dedivu_duze::fal::Error& e);
  // "сеть: {error}"
  static Error net(std::string error);
  // "ffmpeg не справился: {ffmpeg's last error line}"
  static Error ffmpeg(std::string line);
  // "ролик уже снимается другим процессом ({folder}). Дождитесь конца той
  // съёмки — вторая в тот же каталог стёрла бы её кадры"
  static Error busy(const fs::path& folder);
  // "не доставлено: {text}"
  static Error not_delivered(std::string text);
  // The text as it is.
  static Error other(std::string text);
  // "файловая система: {error}"
  static Error io(std::string error);

  Kind kind() const { return kind_; }
  // What the kind carries (the reasons, the error text, the folder as shown);
  // empty for NoKey and NoShots, the fal error's text for Fal.
  const std::string& detail() const { return detail_; }
  // The fal client's error of a Fal.
  const std::optional<dedivu_duze::fal::Error>& fal_error() const { return fal_; }

 private:
  Error(Kind kind, const std::string& text, std::string detail);
  Kind kind_;
  std::string detail_;
  std::optional<dedivu_duze::fal::Error> fal_;
};

// Runs `fn`, turning a failure of the shared file helpers
// (std::system_error) into Io with its text.
template <class F>
auto io_step(F&& fn) {
  try {
    return fn();
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
}

}  // namespace zizada_vazuvora::video
