// Fuzz target: button data as a Telegram button press carries it to
// `reel-answer` (passed on by the agent, "callback_data:" line and all), read
// by the shoots' and the castings' answers alike.
//
// The data reads as a press whose id and choice lie inside it, the id without
// a colon; a press written back as a button reads as the same press. The data
// belongs to a casting exactly when its id begins with "h". Data that does
// not read is refused by both answer sides with "не разобрал кнопку «…»"
// naming the data without its prefixes; data that reads names no shoot and
// no casting in an empty folder.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "fuzz_check.hpp"
#include "zizada_vazuvora/casting/answer.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace {

namespace shoot = zizada_vazuvora::shoot;
using zizada_vazuvora::video::Error;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (std::less_equal<>()(whole.data(), part.data()) &&
                          std::less_equal<>()(part.data() + part.size(), whole.data() + whole.size()));
}

// What an answer side makes of the data in a folder without shoots or
// castings: the refusal's text, or none when it answered.
template <class Answer>
std::optional<std::string> refusal(Answer answer) {
  try {
    answer();
    return std::nullopt;
  } catch (const Error& e) {
    fuzz::check(e.kind() == Error::Kind::Other, "button data refused as another kind");
    return std::string(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path empty = fuzz::scratch() / "пусто";
  static common::ManualClock clock;
  std::filesystem::create_directories(empty);

  const std::string_view text = fuzz::text(data, size);
  const std::string_view bare = shoot::без_приставок(text);
  fuzz::check(inside(bare, text), "the data without its prefixes lies outside it");
  const std::optional<shoot::Нажатие> press = shoot::нажатие(text);
  const bool casting = zizada_vazuvora::casting::мой(text);

  const auto by_shoot = refusal([&] { (void)shoot::ответ(empty, text, clock); });
  const auto by_casting = refusal([&] { (void)zizada_vazuvora::casting::ответ(empty, text, clock); });
  if (!press) {
    // The message is read as the C string it is given as: up to a NUL byte.
    std::string want = "не разобрал кнопку «" + std::string(bare) + "»";
    want.resize(std::min(want.size(), want.find('\0')));
    fuzz::check(by_shoot == want && by_casting == want, "data that does not read refused otherwise");
    return 0;
  }
  fuzz::check(!by_shoot && !by_casting, "a press refused in a folder without shoots");
  fuzz::check(inside(press->id, text) && inside(press->выбор, text), "a press's parts lie outside its data");
  fuzz::check(press->id.find(':') == std::string_view::npos, "an id holds a colon");
  fuzz::check(casting == press->id.starts_with('h'), "a casting's press told by other means than its id");

  const std::string again = shoot::кнопка(press->id, press->вопрос, press->выбор);
  fuzz::check(shoot::нажатие(again) == press, "a press written back as a button reads otherwise");
  return 0;
}
