// Fuzz target: the text of a refused Bot API request, made from any reply
// body, is well-formed UTF-8 in one of its two forms, and a body that is not
// Telegram's JSON contributes at most 300 characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/telegram/bot_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string text = dedivu_duze::telegram::отказ(400, body);
  if (!common::unicode::valid(text)) __builtin_trap();
  constexpr std::string_view short_form = "телеграм ответил 400";
  if (!text.starts_with(short_form)) __builtin_trap();
  if (text.size() > short_form.size()) {
    std::string_view reason = std::string_view(text).substr(short_form.size());
    if (!reason.starts_with(": ") || common::unicode::trim(reason.substr(2)) != reason.substr(2)) __builtin_trap();
    auto parsed = common::json::from_outside(common::unicode::lossy(body));
    const auto* said = common::json::find(parsed, {"description"});
    bool described = said && said->is_string();
    if (!described && common::unicode::length(reason.substr(2)) > 300) __builtin_trap();
  }
  return 0;
}
