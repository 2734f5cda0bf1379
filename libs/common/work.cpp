/*
 * Wraps a payload-to-text function as a handler that says its result once, as final, and reports
 * done.
 */
#include "common/work.hpp"

#include <utility>

namespace common::work {

Handler answering(std::function<std::string(const json::Json& payload)> answer) {
  return [answer = std::move(answer)](const Task& task, const Say& say) {
    say(answer(task.payload), true);
    return true;
  };
}

}  // namespace common::work
