// `reel-status`: where the shoots and the castings stand, one line each with
// the runner log the agent can read, the newest first.
#include <string>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"

namespace virezov {

namespace {
constexpr std::size_t kСтрок = 10;  // of each kind
}

void reel_status(const Config& settings, const Context&) {
  namespace casting = zizada_vazuvora::casting;
  namespace shoot = zizada_vazuvora::shoot;
  // Titles, hero and world names come from files a person or the agent
  // wrote: shown with their control characters escaped.
  using common::unicode::printable;
  std::string text;
  std::size_t shown = 0;
  for (const auto& [folder, h] : shoot::ходы(reel::съёмки(settings))) {
    if (shown++ == kСтрок) break;
    text += fmt::format("{} — журнал: {}\n", printable(shoot::сводка(h)), (folder / shoot::layout::kЖурнал).string());
  }
  // Finished and cancelled castings are history: the portrait is in the
  // world's card, and nothing waits for anybody.
  shown = 0;
  for (const auto& [folder, к] : casting::ходы(reel::миры(settings))) {
    if (!casting::активен(к.шаг)) continue;
    if (shown++ == kСтрок) break;
    text += fmt::format("{} — журнал: {}\n", printable(casting::сводка(к)),
                        (folder / casting::layout::kЖурнал).string());
  }
  if (text.empty()) text = "съёмок нет\n";
  text.pop_back();
  common::out::line(text);
}

}  // namespace virezov
