// `world list|show|lore|portrait|character|style`: the agent's tools for the
// worlds of reel series, all under "миры" in the data folder. The texts are
// read by the agent, so each names what was done and with which world.
#include <string>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/reel_common.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "zizada_vazuvora/casting/run.hpp"
#include "zizada_vazuvora/scenario/world.hpp"

namespace virezov {

namespace {

using zizada_vazuvora::world::World;

struct Visit {
  fs::path root;
  const Context& context;

  void operator()(const WorldCommand::List&) const {
    const auto names = World::list(root);
    if (names.empty()) {
      common::out::line("миров пока нет");
      return;
    }
    std::string text;
    for (const auto& name : names) text += name + "\n";
    text.pop_back();
    common::out::line(text);
  }

  void operator()(const WorldCommand::Show& a) const { common::out::line(World::find(root, a.name).briefing()); }

  void operator()(const WorldCommand::Lore& a) const {
    const auto world = World::open(root, a.name);
    world.add_lore(a.text);
    common::out::line("дописано в лор мира «{}»", world.settings.name);
  }

  // The world first, then the key, then the casting: a missing world is
  // named even without a key, and nothing is started or written without one.
  // The key itself is the runner's to read again.
  void operator()(const WorldCommand::Portrait& a) const {
    const auto world = World::find(root, a.world);
    (void)dedivu_duze::fal::key(context.paths.state);
    const fs::path folder = zizada_vazuvora::casting::начать(world, a.name, a.about, a.заново, context.clock);
    const fs::path log = в_фон(folder, "cast-run");
    common::out::line(
        "варианты портрета «{}» уходят человеку в телеграм: он выберет портрет кнопками и утвердит лист героя. "
        "Ждать тебе нечего; снимать героя можно после того, как человек его утвердит. Ход: {}",
        a.name, log.string());
  }

  void operator()(const WorldCommand::Character& a) const {
    const auto world = World::open(root, a.world);
    world.add_character({.name = a.name, .appearance = a.appearance, .wardrobe = a.wardrobe});
    common::out::line("герой «{}» записан в мир «{}»", a.name, world.settings.name);
  }

  // Prints the style as the briefing sees it: one equal to the built-in
  // default counts as none, so every field then reads "не задан".
  void operator()(const WorldCommand::Style& a) const {
    auto world = World::open(root, a.world);
    world.set_style({.look = a.look, .palette = a.palette, .camera = a.camera, .avoid = a.avoid});
    const auto style = world.style();
    std::string text = fmt::format("вид мира «{}»:", world.settings.name);
    for (const auto& [label, value] : {std::pair{"вид", &style.look}, std::pair{"палитра", &style.palette},
                                       std::pair{"оптика", &style.camera}, std::pair{"не снимать", &style.avoid}}) {
      const auto shown = common::unicode::trim(*value);
      text += fmt::format("\n  {}: {}", label, shown.empty() ? std::string_view("не задан") : shown);
    }
    common::out::line(text);
  }
};

}  // namespace

void world_command(const Config& settings, const Context& context, const WorldCommand& args) {
  std::visit(Visit{reel::миры(settings), context}, args.command);
}

}  // namespace virezov
