#include "dispatch.hpp"

#include "common/memory.hpp"
#include "common/out.hpp"
#include "common/runtime.hpp"

namespace virezov {

namespace out = common::out;

namespace {

awaitable<void> update_and_report(const Config& settings, const dedivu_duze::context::Context& context) {
  UpdateOutcome outcome = co_await update(settings, context);
  if (outcome.version) out::line("обновлён: {}", *outcome.version);
  else out::line("уже последняя версия");
}

// The handlers that block (paid HTTP calls, child processes, waiting on
// files) are called straight on the main thread. The runtime's I/O threads
// are never this one, so blocking cannot stall them, and a blocking client
// may drive an event loop of its own.
struct Dispatch {
  const Config& settings;
  const dedivu_duze::context::Context& context;
  const fs::path& state = context.paths.state;

  void operator()(const Pair&) const { common::block_on(pair(settings, state)); }
  void operator()(const Serve&) const {
    // The daemon's allocator is set up before the runtime starts its threads.
    common::memory::for_long_run();
    common::block_on(run(settings, context));
  }
  void operator()(const Devices&) const { devices(state); }
  void operator()(const Revoke& a) const { revoke(state, a.fingerprint); }
  void operator()(const Setup&) const { common::block_on(setup(settings, context)); }
  void operator()(const Status&) const { common::block_on(status(settings, context)); }
  void operator()(const Manifest&) const { manifest(settings, context); }
  void operator()(const Update&) const { common::block_on(update_and_report(settings, context)); }
  void operator()(const Install&) const { install(context.paths); }
  void operator()(const Uninstall&) const { uninstall(context.paths); }
  void operator()(const WorldCommand& a) const { world_command(settings, context, a); }
  void operator()(const Spend&) const { spend_command(state, context.clock); }
  void operator()(const Compare& a) const { compare_command(settings, context, a); }
  void operator()(const Queue&) const { queue_command(context); }
  void operator()(const Reel& a) const {
    if (a.образец) {
      out::line(образец(settings, context));
      return;
    }
    reel_start(settings, context, a.script, a.world, mode_of(a));
  }
  void operator()(const ReelAnswer& a) const { reel_answer(settings, context, a.data); }
  void operator()(const ReelFix& a) const { reel_fix(settings, context, a.id, a.text); }
  void operator()(const ReelStatus&) const { reel_status(settings, context); }
  void operator()(const ReelRun& a) const {
    with_failure_notice(
        "Ролик не снялся", settings, [&] { reel_run(settings, context, a.dir); }, owner());
  }
  void operator()(const CastRun& a) const {
    with_failure_notice(
        "Портрет не нарисовался", settings, [&] { cast_run(settings, context, a.dir); }, owner());
  }
  void operator()(const DashboardCommand& a) const { dashboard_command(state, a); }
  void operator()(const Правка& a) const { правка(context, a.файл, a.просьба, a.модель); }

  // Tells the owner on Telegram, with the owner bot's token found in this
  // context's folders and its HTTP clients.
  Notify owner() const {
    return [context = context](const Config& s, std::string_view text) { сообщить(s, context, text); };
  }
};

}  // namespace

void dispatch(const Command& command, const Config& settings, const dedivu_duze::context::Context& context) {
  std::visit(Dispatch{settings, context}, command);
}

std::optional<Режим> mode_of(const Reel& reel) {
  if (reel.manual) return Режим::Вручную;
  if (reel.auto_) return Режим::Сам;
  return std::nullopt;
}

void with_failure_notice(std::string_view what, const Config& settings, const std::function<void()>& handler,
                         const Notify& send) {
  try {
    handler();
  } catch (const Известно&) {
    throw;
  } catch (const std::exception& e) {
    try {
      send(settings, fmt::format("{}: {}", what, out::message(e)));
    } catch (const std::exception& failed) {
      out::line("и сообщить об этом не вышло: {}", out::message(failed));
    }
    throw;
  }
}

int main(int argc, char** argv) {
  Cli cli = Cli::parse(argc, argv);
  // A missing or broken settings file silently gives the defaults.
  const Config settings = Config::load_or_default(dedivu_duze::config::path());
  try {
    // The folders are resolved once, here, and handed to the handlers.
    const auto context = dedivu_duze::context::Context::from_process(settings.data_dir);
    dispatch(cli.command, settings, context);
    return 0;
  } catch (const common::RuntimeBuildError& e) {
    out::err("Failed building the Runtime: {}", e.what());
    return 101;
  } catch (const std::exception& e) {
    out::err(out::error_report(e));
    return 1;
  }
}

}  // namespace virezov
