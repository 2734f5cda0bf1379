// `reel-fix`: the person's words about the anchor being chosen, for a shoot
// or (an id starting with "h") a casting. The correction is recorded, the
// runner that redraws with it detached, and the text for the person printed.
#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/casting/answer.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"

namespace virezov {

namespace shoot = zizada_vazuvora::shoot;

void reel_fix(const Config& settings, const Context& context, const std::string& id, const std::string& text) {
  const std::string_view trimmed = common::unicode::trim(id);
  shoot::Ответ answer;
  const char* runner = "reel-run";
  if (trimmed.starts_with('h')) {
    answer = zizada_vazuvora::casting::поправка(reel::миры(settings), trimmed, text, context.clock);
    runner = "cast-run";
  } else {
    answer = shoot::поправка(reel::съёмки(settings), trimmed, text, context.clock);
  }
  if (answer.dir) в_фон(*answer.dir, runner);
  common::out::line(answer.show);
}

}  // namespace virezov
