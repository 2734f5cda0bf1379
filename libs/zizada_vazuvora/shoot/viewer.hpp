// The viewer: how a shoot or a casting talks to a person. It tells, asks with
// buttons, shows an album of pictures, a clip with buttons and a finished
// reel. Each operation returns once the message went out and throws
// std::runtime_error, whose text can be shown to a person, when it did not.
// The owner's Telegram chat is one implementation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zizada_vazuvora::shoot {

// Buttons in rows, in order; each a (label, callback data) pair.
using Ряды = std::vector<std::vector<std::pair<std::string, std::string>>>;

class Зритель {
 public:
  virtual ~Зритель();

  virtual void сказать(std::string_view text) = 0;
  virtual void спросить(std::string_view text, const Ряды& rows) = 0;
  // The pictures as one album, in list order.
  virtual void картинки(std::string_view caption, const std::vector<std::filesystem::path>& pictures) = 0;
  virtual void клип(std::string_view caption, const std::filesystem::path& video, const Ряды& rows) = 0;
  virtual void ролик(std::string_view caption, const std::filesystem::path& video) = 0;
};

}  // namespace zizada_vazuvora::shoot
