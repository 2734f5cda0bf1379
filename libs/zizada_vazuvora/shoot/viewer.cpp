#include "zizada_vazuvora/shoot/viewer.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zizada_vazuvora::shoot {

Зритель::~Зритель() = default;

std::string кнопка(std::string_view id, std::uint64_t question, std::string_view code) {
  return fmt::format("reel:{}:{}:{}", id, question, code);
}

std::string клавиша(std::size_t n) {
  const char digit = static_cast<char>('0' + std::clamp<std::size_t>(n, 1, 6));
  return std::string(1, digit) + "\xEF\xB8\x8F\xE2\x83\xA3";
}

std::optional<Нажатие> нажатие(std::string_view data) {
  constexpr std::string_view prefix = "reel:";
  if (!data.starts_with(prefix)) return std::nullopt;
  data.remove_prefix(prefix.size());
  const auto first = data.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = data.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Нажатие out{std::string(data.substr(0, first)), 0, std::string(data.substr(second + 1))};
  const std::string_view number = data.substr(first + 1, second - first - 1);
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.question);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || out.id.empty())
    return std::nullopt;
  return out;
}

}  // namespace zizada_vazuvora::shoot
