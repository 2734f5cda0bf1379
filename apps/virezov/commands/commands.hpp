// The parsed arguments of every subcommand and the handlers they go to.
//
// Each handler lives in its own file, commands/<command>.cpp, and puts the
// logic itself in the library that owns it; the command table (cli.cpp) and
// the dispatch (dispatch.cpp) pass each handler its arguments and run it on
// the right thread.
//
// Handlers get the folders they work in from the caller (the context that
// `main` resolves once); none looks a folder up or reads the environment.
//
// Handlers print their own output and report failure by throwing an exception
// derived from std::runtime_error (context through std::throw_with_nested);
// the entry prints "Error: ..." and ends with status 1. The coroutine handlers
// (pair, serve, setup, status, update) run on the asynchronous runtime; the
// others run on the main thread, where they may block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "dedivu_duze/settings/paths.hpp"
#include "zizada_vazuvora/shoot/mode.hpp"

namespace zizada_vazuvora::shoot {
struct Среда;
}

namespace virezov {

namespace fs = std::filesystem;
using dedivu_duze::config::Config;
using dedivu_duze::context::Context;
using dedivu_duze::context::Paths;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// ---- Parsed arguments, one struct per subcommand, in table order ----------

struct Pair {};
struct Serve {};
struct Devices {};
struct Revoke {
  std::string fingerprint;
};
struct Setup {};
struct Status {};
struct Manifest {};
struct Update {};
struct Install {};
struct Uninstall {};

struct WorldCommand {
  struct List {};
  struct Show {
    std::string name;
  };
  struct Lore {
    std::string name;
    std::string text;
  };
  struct Portrait {
    std::string world;
    std::string name;
    std::string about;
    bool заново = false;
  };
  struct Character {
    std::string world;
    std::string name;
    std::string appearance;
    std::string wardrobe;
  };
  struct Style {
    std::string world;
    std::string look;
    std::string palette;
    std::string camera;
    std::string avoid;
  };
  std::variant<List, Show, Lore, Portrait, Character, Style> command;
};

struct Spend {};
struct Compare {
  std::string роль;
  std::string просьба;
  std::optional<std::string> исходник;
  double потолок = 2;
  std::uint64_t попыток = 2;
  std::optional<std::string> куда;
  std::vector<std::string> модель;
};
struct Queue {};
struct Reel {
  std::string script;  // empty when not given
  std::optional<std::string> world;
  bool образец = false;
  bool manual = false;
  bool auto_ = false;  // `--auto`
};
struct ReelAnswer {
  std::string data;
};
struct ReelFix {
  std::string id;
  std::string text;
};
struct ReelStatus {};
struct ReelRun {
  fs::path dir;
};
struct CastRun {
  fs::path dir;
};

struct DashboardCommand {
  struct Save {
    std::string name;
    std::string file;
  };
  struct List {};
  struct Remove {
    std::string name;
  };
  struct Show {
    std::vector<std::string> names;
  };
  std::variant<Save, List, Remove, Show> command;
};

struct Правка {
  std::optional<std::string> файл;
  std::optional<std::string> просьба;
  std::optional<std::string> модель;
};

// ---- Handlers ---------------------------------------------------------------

// The shoot mode of `reel`: the owner approves every step, or none; absent
// means the owner chooses on the plot card.
using Режим = zizada_vazuvora::shoot::Режим;

// What `update` found: the label of the version it put in place, or nothing
// when the executable is already the published one.
struct UpdateOutcome {
  std::optional<std::string> version;
};

awaitable<void> pair(const Config& settings, const fs::path& state);                           // commands/pair.cpp
awaitable<void> run(const Config& settings, const Context& context);                           // serve/serve.cpp
void devices(const fs::path& state);                                                           // commands/devices.cpp
void revoke(const fs::path& state, const std::string& fingerprint);                            // commands/revoke.cpp
awaitable<void> setup(const Config& settings, const Context& context);                         // commands/setup.cpp
awaitable<void> status(const Config& settings, const Context& context);                        // commands/status.cpp
void manifest(const Config& settings, const Context& context);                                 // commands/manifest.cpp
awaitable<UpdateOutcome> update(const Config& settings, const Context& context);               // commands/update.cpp
void install(const Paths& paths);                                                              // commands/install.cpp
void uninstall(const Paths& paths);                                                            // commands/uninstall.cpp
void world_command(const Config& settings, const Context& context, const WorldCommand& args);  // commands/world.cpp
void spend_command(const fs::path& state, const common::Clock& clock);                         // commands/spend.cpp
void compare_command(const Config& settings, const Context& context, const Compare& args);     // commands/compare.cpp
void queue_command(const Context& context);                                                    // commands/queue.cpp
void reel_start(const Config& settings, const Context& context, const std::string& script,
                const std::optional<std::string>& world, std::optional<Режим> mode);        // commands/reel.cpp
void reel_answer(const Config& settings, const Context& context, const std::string& data);  // commands/reel_answer.cpp
void reel_fix(const Config& settings, const Context& context, const std::string& id,
              const std::string& text);                                              // commands/reel_fix.cpp
void reel_status(const Config& settings, const Context& context);                    // commands/reel_status.cpp
void reel_run(const Config& settings, const Context& context, const fs::path& dir);  // commands/reel_run.cpp
void cast_run(const Config& settings, const Context& context, const fs::path& dir);  // commands/cast_run.cpp
void dashboard_command(const fs::path& state, const DashboardCommand&);              // commands/dashboard.cpp
void правка(const Context& context, const std::optional<std::string>& файл, const std::optional<std::string>& просьба,
            const std::optional<std::string>& модель);  // commands/pravka.cpp

// What the reel side reaches, from the context: its fal queue, the
// ElevenLabs origin, its HTTP clients, clock and state folder, and where the
// reel tools look for ffmpeg (commands/reach.cpp). Built once by each reel
// command and runner and handed down.
zizada_vazuvora::shoot::Среда среда(const Context& context);

// Starts the runner `subcommand` ("reel-run" or "cast-run") of `folder` as a
// detached process of this executable in a process group of its own, its
// input the null device and its output and error appended to
// `{folder}/съёмка.log` (made 0666 less the umask when missing). Does not
// wait for it; returns the log's path. Throws std::system_error when the log
// cannot be opened or the runner cannot be started (commands/v_fon.cpp).
fs::path в_фон(const fs::path& folder, std::string_view subcommand);

// The sample scenario that `reel --образец` prints (commands/sample.cpp).
std::string образец(const Config& settings, const Context& context);
// Sends `text` to the owner on Telegram, with the owner bot's token as found
// in the folders of `context` and its HTTP clients; throws with the reason
// when it cannot (commands/notice.cpp).
void сообщить(const Config& settings, const Context& context, std::string_view text);

// A runner's failure that the owner already knows from what the runner sent
// (a reel that went out with its problems in the caption, a shoot found
// finished, whose reel went out before): the command ends with it as with
// any error, and no failure notice goes after it.
struct Известно : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace virezov
