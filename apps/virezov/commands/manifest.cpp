// `manifest`: what is installed and configured here, for comparing a machine
// with what it should be. It writes nothing and never shows a secret: for a
// credential only whether it is there. Every failure but a missing executable
// path shows inside the printout.
#include <string>
#include <system_error>

#include "ambrel_brain/provision.hpp"
#include "commands/commands.hpp"
#include "common/child.hpp"
#include "common/files.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "dedivu_duze/workshop/prompts.hpp"
#include "platform/exe.hpp"
#include "update.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/scenario/world_folder.hpp"
#include "zizada_vazuvora/shoot/encode.hpp"

namespace virezov {

namespace {

using common::out::line;
using common::files::display;

void heading(std::string_view text) {
  line("");
  line(text);
}

void worlds(const fs::path& root) {
  namespace world = zizada_vazuvora::world;
  const auto names = world::World::list(root);
  if (names.empty()) line("  нет");
  for (const auto& name : names) {
    try {
      const auto w = world::World::find(root, name);
      line("  {}: героев {}, вид {}, лор {}, событий {}", name, w.cast().size(),
           w.style().задан() ? "задан" : "не задан", common::unicode::trim(w.lore()).empty() ? "пуст" : "есть",
           w.events().size());
    } catch (const world::Error& e) {
      line("  {}: не читается — {}", name, e.what());
    }
  }
}

// Whether the tool starts and answers "-version" with success; what it
// prints is not wanted.
bool answers(const fs::path& tool) {
  common::child::Command cmd{.program = tool.string(), .args = {"-version"}};
  cmd.out = common::child::Stdio::Pipe;
  cmd.err = common::child::Stdio::Pipe;
  try {
    return common::child::run(cmd).exit.success();
  } catch (const std::system_error&) {
    return false;  // a tool that cannot be started is not found
  }
}

bool present(const fs::path& state, std::string_view key) {
  auto value = dedivu_duze::secrets::get(state, key);
  return value && !common::unicode::trim(*value).empty();
}

}  // namespace

void manifest(const Config& settings, const Context& context) {
  const fs::path& state = context.paths.state;
  namespace spend = dedivu_duze::spend;
  const fs::path exe = platform::executable_path();

  std::string sha;
  try {
    sha = digest(exe);
  } catch (const std::system_error&) {
    // An unreadable executable shows an empty digest.
  }
  line("бинарь: {}", display(exe));
  line("  sha256: {}", sha);
  line("  канал обновлений: {}", update_url(settings, context.services.update_host));
  line("каталог состояния: {}", display(state));
  line("каталог данных: {}", display(settings.data_dir));

  heading("скиллы:");
  for (const auto& [name, provenance] : ambrel_brain::provision::skills_state(state))
    line("  {}: {}", name, provenance);

  heading("промпты, правленые человеком:");
  bool edited = false;
  for (const auto& rule : dedivu_duze::prompts::all(state)) {
    if (!rule.edited) continue;
    line("  {}", rule.key);
    edited = true;
  }
  if (!edited) line("  нет — везде исходные");

  heading("модели:");
  for (const auto& choice : dedivu_duze::models::all(state))
    line("  {}: {} ({})", choice.key, choice.current, choice.chosen ? "выбрана человеком" : "умолчание");

  heading("миры:");
  worlds(zizada_vazuvora::world::layout::корень(settings.data_dir));

  heading("инструменты:");
  const zizada_vazuvora::encode::Places places{context.paths.tools_runtime, context.paths.local_app_data};
  for (const auto& [tool, path] : {std::pair{"ffmpeg", zizada_vazuvora::encode::ffmpeg_path(places)},
                                   std::pair{"ffprobe", zizada_vazuvora::encode::ffprobe_path(places)}}) {
    if (answers(path)) {
      line("  {}: {}", tool, display(path));
    } else {
      line("  {}: НЕ НАЙДЕН ({})", tool, display(path));
    }
  }

  heading("ключи (только есть или нет):");
  for (const char* key : {"FAL_KEY", "ELEVENLABS_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "TELEGRAM_BOT_TOKEN"})
    line("  {}: {}", key, present(state, key) ? "есть" : "нет");

  // One pass over the ledger, as a stream. Adding 0.0 turns a negative zero
  // into 0, so an empty sum never prints "-0.00".
  spend::Tally month;
  spend::each(spend::path(state), spend::month_start(context.clock), [&](spend::Entry&& e) { month.add(e); });
  const auto open = month.unresolved();
  heading("деньги:");
  line("  с начала месяца: {:.2f} $", month.sum() + 0.0);
  line("  исход неизвестен: {} запросов на {:.2f} $ — досмотреть: virezov queue", open.size(), spend::sum(open) + 0.0);
  line("  открытых запросов в очереди fal: {}", dedivu_duze::fal::open_tickets(state).size());
}

}  // namespace virezov
