/*
 * Makes button data and reads it back: кнопка writes "reel:{id}:{question}:{code}", клавиша makes
 * the number labels, and нажатие splits a press at its first two colons once без_приставок has
 * stripped the prefixes, so the code keeps any colons of its own.
 */
#include "zizada_vazuvora/shoot/viewer.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace zizada_vazuvora::shoot {

using common::unicode::trim;

Зритель::~Зритель() = default;

std::string кнопка(std::string_view id, std::uint64_t question, std::string_view code) {
  return fmt::format("reel:{}:{}:{}", id, question, code);
}

std::string клавиша(std::size_t n) {
  // Clamped to 1…6, so 0 gives "1" and 9 gives "6"; the fixed bytes after the digit make it a
  // keycap.
  const char digit = static_cast<char>('0' + std::clamp<std::size_t>(n, 1, 6));
  return std::string(1, digit) + "\xEF\xB8\x8F\xE2\x83\xA3";
}

std::string_view без_приставок(std::string_view data) {
  const auto without = [](std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
  };
  // Blanks are trimmed at the start and after "callback_data:", but not after "reel:", so " reel:
  // h1a2b3c4" gives " h1a2b3c4".
  return without(trim(without(trim(data), "callback_data:")), "reel:");
}

std::optional<Нажатие> нажатие(std::string_view data) {
  std::string_view rest = без_приставок(data);
  Нажатие out;
  const auto first = rest.find(':');
  out.id = rest.substr(0, first);
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
  const auto second = rest.find(':');
  std::string_view question = rest.substr(0, second);
  out.выбор = trim(second == std::string_view::npos ? std::string_view() : rest.substr(second + 1));
  if (question.starts_with('+')) question.remove_prefix(1);
  // from_chars takes no sign and no blank, so once a single "+" is dropped, "++7", "-7" and " 7"
  // are refused; 4294967296 overflows the 32 bits, and "7x" leaves end short of the end of the
  // question.
  const auto [end, ec] = std::from_chars(question.data(), question.data() + question.size(), out.вопрос);
  if (question.empty() || ec != std::errc() || end != question.data() + question.size()) return std::nullopt;
  return out;
}

}  // namespace zizada_vazuvora::shoot
