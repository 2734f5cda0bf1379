// `reel-answer`: a pressed button of a shoot or a casting, handed over by
// the agent runtime's plug-in or passed on by the agent. The answer is
// recorded, the next runner detached when there is work to do, and one JSON
// line tells the caller what to show the person and what, if anything, the
// agent must do.
#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "zizada_vazuvora/casting/answer.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"

namespace virezov {

namespace shoot = zizada_vazuvora::shoot;

void reel_answer(const Config& settings, const Context& context, const std::string& data) {
  shoot::Ответ answer;
  const char* runner = "reel-run";
  if (zizada_vazuvora::casting::мой(data)) {
    answer = zizada_vazuvora::casting::ответ(reel::миры(settings), data, context.clock);
    runner = "cast-run";
  } else {
    answer = shoot::ответ(reel::съёмки(settings), data, context.clock);
  }
  if (answer.dir) в_фон(*answer.dir, runner);
  common::json::OrderedJson line = common::json::OrderedJson::object();
  line["agent"] = answer.agent ? common::json::OrderedJson(*answer.agent) : common::json::OrderedJson(nullptr);
  line["show"] = answer.show;
  common::out::line(common::json::compact(line));
}

}  // namespace virezov
