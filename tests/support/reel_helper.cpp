// A second process of a shoot, for the cross-process tests of the reel
// toolbox:
//
//   reel_helper hold DIR NAME [sleep]
//     takes the lock DIR/NAME (`дождаться` with no wait), says "held" (with
//     the pid of a `sleep 30` it starts, given "sleep") and keeps the lock
//     until its standard input ends. A refusal: "ошибка: {text}", status 2.
//   reel_helper ticket STATE BASE FILE MODEL PROMPT [wait | die:STEP]
//     `поставить` of {"prompt": PROMPT} on MODEL with the ticket FILE, FAL_KEY
//     "k-1" and the fal queue at BASE (polled every millisecond); prints the
//     request id, and given "wait", `забрать`'s result address too. Given
//     "die:STEP", the process kills itself (SIGKILL) once the submission's
//     step STEP is done. A failure: "ошибка: {text}", status 2.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "common/child.hpp"
#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"

namespace {

int hold(const std::string& dir, const std::string& name, bool sleeper) {
  auto lock = zizada_vazuvora::shoot::дождаться(dir, name, std::chrono::seconds(0), common::Clock::system());
  std::optional<common::child::Child> child;
  if (sleeper) {
    common::child::Command cmd;
    cmd.program = "sleep";
    cmd.args = {"30"};
    child.emplace(common::child::spawn(cmd));
    common::out::line("held {}", child->pid());
  } else {
    common::out::line("held");
  }
  char buf[64];
  while (common::io::read_some(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

int ticket(char** argv, const std::string& then) {
  namespace fal = dedivu_duze::fal;
  const std::filesystem::path state = argv[2];
  fal::Queue q;
  q.state = state;
  q.base = argv[3];
  q.pause = std::chrono::milliseconds(1);
  q.client = dedivu_duze::net::Http{std::nullopt, state / "ambrel.json"}.factory();
  if (then.starts_with("die:"))
    q.step = [die = then.substr(4)](std::string_view step) {
      if (step == die) ::kill(::getpid(), SIGKILL);
    };
  auto t = zizada_vazuvora::shoot::поставить(q, "k-1", argv[5], common::json::Json{{"prompt", argv[6]}}, "кадр 1",
                                             std::nullopt, argv[4]);
  common::out::line(t.request_id);
  if (then == "wait") {
    common::out::line(zizada_vazuvora::shoot::забрать(q, "k-1", t, argv[4]));
    // As a runner does once its state records the result.
    zizada_vazuvora::shoot::отпустить(argv[4]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "hold" && (argc == 4 || argc == 5)) return hold(argv[2], argv[3], argc == 5);
    if (mode == "ticket" && (argc == 7 || argc == 8)) return ticket(argv, argc == 8 ? argv[7] : "");
  } catch (const std::exception& e) {
    common::out::line("ошибка: {}", e.what());
    return 2;
  }
  std::fprintf(stderr,
               "usage: reel_helper hold DIR NAME [sleep] | ticket STATE BASE FILE MODEL PROMPT [wait | die:STEP]\n");
  return 64;
}
