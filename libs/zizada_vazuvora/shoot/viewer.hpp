// The viewer: how a shoot or a casting talks to a person. It tells, asks with
// buttons, shows an album of pictures, a clip with buttons and a finished
// reel. Each operation returns once the message went out and throws
// std::runtime_error, whose text can be shown to a person, when it did not.
// The owner's Telegram chat is one implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zizada_vazuvora::shoot {

// Buttons in rows, in order; each a (label, callback data) pair.
using Ряды = std::vector<std::vector<std::pair<std::string, std::string>>>;

// A button's data: "reel:{id}:{question}:{code}". The id is a shoot's (8
// lowercase hexadecimal digits) or a casting's ("h" and 7 of them), the
// question its number when asked, in decimal; neither holds a colon, so the
// code (a short ASCII word) may.
std::string кнопка(std::string_view id, std::uint64_t question, std::string_view code);
// The label of number button `n` (from 1): the keycap "1️⃣" … "6️⃣", six's
// for every number above.
std::string клавиша(std::size_t n);

// Pressed button data as the answer side reads it, for shoots and castings
// alike. A press comes back bare or behind "callback_data:" (a typed line the
// agent passes on). `без_приставок` takes off white space, every leading
// "callback_data:", white space again and every leading "reel:"; `нажатие`
// splits what is left at its first two colons: the id, the question, a
// decimal number that fits 32 bits (a leading "+" allowed), and the choice,
// the whole rest with its colons, trimmed. A missing id or choice is empty.
// The views point into the data. None when the question does not read: each
// answer side refuses the data with its own text, naming `без_приставок(data)`.
struct Нажатие {
  std::string_view id;
  std::uint32_t вопрос = 0;
  std::string_view выбор;
  bool operator==(const Нажатие&) const = default;
};
std::string_view без_приставок(std::string_view data);
std::optional<Нажатие> нажатие(std::string_view data);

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

// The silent viewer of unattended shoots: every operation succeeds at once
// and does nothing (no message, no file read, no output).
class Молчун final : public Зритель {
 public:
  void сказать(std::string_view) override {}
  void спросить(std::string_view, const Ряды&) override {}
  void картинки(std::string_view, const std::vector<std::filesystem::path>&) override {}
  void клип(std::string_view, const std::filesystem::path&, const Ряды&) override {}
  void ролик(std::string_view, const std::filesystem::path&) override {}
};

}  // namespace zizada_vazuvora::shoot
