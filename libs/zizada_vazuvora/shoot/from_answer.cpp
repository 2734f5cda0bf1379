#include "zizada_vazuvora/shoot/from_answer.hpp"

#include <exception>

#include "common/unicode_line.hpp"
#include "zizada_vazuvora/shoot/run.hpp"

namespace zizada_vazuvora::video {

std::variant<Снятое, std::string> make_from_answer(std::string_view answer, const fs::path& root,
                                                   const std::string& key, const Models& models,
                                                   const world::World* world, const shoot::Среда& среда) {
  auto scenario = script::from_answer(answer);
  if (!scenario) return "мозг не вернул сценарий. Ответ: " + common::unicode::first_line(answer, 200);
  try {
    Reel reel = shoot::сразу(*scenario, world, root, key, models, среда);
    return Снятое{std::move(*scenario), std::move(reel)};
  } catch (const std::exception& e) {
    // Every failure of the shoot ends as a text: the job that asked for the
    // reel records it, and nothing here can do more with it.
    return std::string(e.what());
  }
}

}  // namespace zizada_vazuvora::video
