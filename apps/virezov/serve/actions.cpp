/*
 * Turns a node's {id, action} into a check and a detached task. Ids starting "job:" switch or run
 * a job. Ids found in component_ids get a supervisor action, and anything else gets an error text
 * back. Accepted requests return nullopt at once. Their blocking parts run through
 * common::blocking on tasks whose exceptions are dropped.
 */
#include "serve/actions.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/blocking.hpp"
#include "common/error_text.hpp"
#include "common/out.hpp"

namespace virezov {

namespace asio = boost::asio;
namespace channel = duvovo_zazi::channel;

// The shared_ptr is copied into the closure, so the supervisor lives as long as any copy of the
// action.
ComponentAct supervisor_actions(std::shared_ptr<dedivu_duze::supervisor::Supervisor> supervisor) {
  return [supervisor](const std::string& action, const std::string& id) {
    dedivu_duze::supervisor::component_action(*supervisor, action, id);
  };
}

namespace {

// Starts blocking work as a detached task of its own.
void start(asio::any_io_executor ex, std::function<void()> work) {
  asio::co_spawn(
      ex, [work = std::move(work)]() -> asio::awaitable<void> { co_await common::blocking(work); },
      [](std::exception_ptr) {});
}

}  // namespace

channel::Commands commands(asio::any_io_executor ex, std::vector<std::string> component_ids,
                           std::shared_ptr<SharedJobs> jobs, std::shared_ptr<channel::Snapshots> snapshots,
                           ComponentAct act, RunJob run) {
  return [=](const std::string& id, const std::string& action) -> common::ErrorText {
    // A bare "job:" still passes, handing an empty job name on as it is.
    if (id.size() >= 4 && id.starts_with("job:")) {
      std::string job = id.substr(4);
      if (action == "on" || action == "off") {
        const bool on = action == "on";
        start(ex, [jobs, snapshots, job, on] { toggle_job(*jobs, *snapshots, job, on); });
        return std::nullopt;
      }
      if (action == "run") {
        // run(job) is already an awaitable, so it is spawned directly rather than through start.
        asio::co_spawn(ex, run(job), [](std::exception_ptr) {});  // a run prints its own outcome
        return std::nullopt;
      }
      return "неизвестное действие над задачей: " + action;
    }
    // Ids match exactly, so "Ollama" finds nothing. An unknown action on a known id is refused
    // before anything starts.
    for (const auto& known : component_ids) {
      if (known != id) continue;
      if (action == "start" || action == "stop" || action == "restart" || action == "install") {
        start(ex, [act, action, id] { act(action, id); });
        return std::nullopt;
      }
      return "неизвестное действие: " + action;
    }
    return "нет такого компонента: " + id;
  };
}

}  // namespace virezov
