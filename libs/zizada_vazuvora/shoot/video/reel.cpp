/*
 * Holds the small reel helpers, which share no state and may be called in any order. summary
 * builds one line from the script's title and a Reel. The slug overloads pass to world::slug with
 * the fallback "ролик". приёмка turns a scenario's refusals into one Unfit error. занять takes the
 * runner lock of a shoot folder without waiting.
 */
#include "zizada_vazuvora/shoot/video/reel.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::video {

std::string summary(const script::Script& script, const Reel& reel) {
  std::string line = fmt::format("ролик «{}»: {} кадров, {} с экранного времени, снято за {} с — {}", script.title,
                                 reel.shots, reel.screen_secs, reel.took_secs, common::files::display(reel.file));
  if (!reel.problems.empty()) line += fmt::format(". Собран, но не готов: {}", fmt::join(reel.problems, "; "));
  if (!reel.notes.empty()) line += fmt::format(". К сценарию: {}", fmt::join(reel.notes, "; "));
  return line;
}

std::string slug(std::string_view title) { return world::slug(title, "ролик"); }

std::string slug(std::string_view name, std::size_t longer_by) { return world::slug(name, "ролик", longer_by); }

void приёмка(const script::Script& script, const std::vector<std::string>& heroes) {
  std::vector<script::Character> cards;
  cards.reserve(heroes.size());
  // Each hero name becomes a Character card with only its name filled, because refusals checks the
  // scenario's hero against cards.
  for (const auto& name : heroes) cards.push_back(script::Character{name, {}, {}});
  const auto refusals = script.refusals(cards);
  if (refusals.empty()) return;
  std::string text;
  // The first reason gets "— " and each later one "\n— ", so two refusals a and b give "— a\n— b".
  for (const auto& r : refusals) text += (text.empty() ? "— " : "\n— ") + r;
  throw Error::unfit(std::move(text));
}

common::files::Lock занять(const fs::path& folder) {
  std::optional<common::files::Lock> lock;
  try {
    lock = common::files::Lock::try_take(folder / shoot::layout::kСнимается, 0666);
  } catch (const common::files::Lock::Error& e) {
    throw Error::io(e.what());
  }
  // An empty result from try_take means another handle holds the file, which is Busy; a failure to
  // open or lock it was already turned into Io above.
  if (!lock) throw Error::busy(folder);
  return std::move(*lock);
}

}  // namespace zizada_vazuvora::video
