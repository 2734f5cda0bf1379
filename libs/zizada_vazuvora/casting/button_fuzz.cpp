// Fuzz target: button data as a Telegram button press carries it to
// `reel-answer` (passed on by the agent, "callback_data:" line and all), read
// by the shoots' and the castings' answers alike.
//
// The data reads as a button whose id and choice lie inside it, or is refused
// with "не разобрал кнопку «…»" naming the data without its prefixes. A
// button written back as "reel:{id}:{question}:{choice}" reads as the same
// button. The data belongs to a casting exactly when its id begins with "h".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (std::less_equal<>()(whole.data(), part.data()) &&
                          std::less_equal<>()(part.data() + part.size(), whole.data() + whole.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shoot = zizada_vazuvora::shoot;
  const std::string_view text = fuzz::text(data, size);
  const bool casting = zizada_vazuvora::casting::мой(text);
  shoot::Кнопка button;
  try {
    button = shoot::разобрать(text);
  } catch (const zizada_vazuvora::video::Error& e) {
    // The message is read as the C string it is given as: up to a NUL byte.
    const std::string_view what = e.what();
    fuzz::check(what.starts_with("не разобрал кнопку «"), "a refusal in other words");
    if (text.find('\0') != std::string_view::npos) return 0;
    fuzz::check(what.ends_with("»"), "a refusal in other words");
    const std::string_view rest = what.substr(std::string_view("не разобрал кнопку «").size());
    fuzz::check(text.find(rest.substr(0, rest.size() - std::string_view("»").size())) != std::string_view::npos,
                "a refusal names other data");
    return 0;
  }
  fuzz::check(inside(button.id, text) && inside(button.выбор, text), "a button's parts lie outside its data");
  fuzz::check(button.id.find(':') == std::string_view::npos, "an id holds a colon");
  fuzz::check(casting == button.id.starts_with('h'), "a casting's button told by other means than its id");

  const std::string again = fmt::format("reel:{}:{}:{}", button.id, button.вопрос, button.выбор);
  const shoot::Кнопка back = shoot::разобрать(again);
  fuzz::check(back.id == button.id && back.вопрос == button.вопрос && back.выбор == button.выбор,
              "a button written back reads otherwise");
  return 0;
}
