// Running the chosen subcommand: each handler gets its arguments and runs on
// the thread its kind asks for.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "cli.hpp"
#include "dedivu_duze/settings/context.hpp"

namespace virezov {

// Runs the handler of `command` and returns when it has finished; throws what
// the handler threw. Coroutine handlers (pair, serve, setup, status, update)
// run on the asynchronous runtime, started here for them; all others run on
// the calling thread, which is never one of the runtime's I/O threads, so
// those that block (compare, queue, the reel commands, правка) may do so freely.
// The handlers work in the folders of `context`.
void dispatch(const Command& command, const Config& settings, const dedivu_duze::context::Context& context);

// The shoot mode that `reel`'s flags choose.
std::optional<Режим> mode_of(const Reel& reel);

// Runs a detached runner's `handler`; when it fails, tells the owner
// "{what}: {message}" through `send` (the message without its causes), prints
// "и сообщить об этом не вышло: {reason}" when that fails too, and rethrows
// the handler's own error either way. An `Известно` goes through untold.
using Notify = std::function<void(const Config&, std::string_view)>;
void with_failure_notice(std::string_view what, const Config& settings, const std::function<void()>& handler,
                         const Notify& send);

// The whole process after `main`'s arguments: parse, load the settings,
// resolve the context, dispatch, report. Returns the exit status.
int main(int argc, char** argv);

}  // namespace virezov
