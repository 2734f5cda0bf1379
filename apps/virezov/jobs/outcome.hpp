// What a job's action comes to: a success text or a failure text, both
// recorded with the run.
#pragma once

#include <string>

namespace virezov {

struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

}  // namespace virezov
