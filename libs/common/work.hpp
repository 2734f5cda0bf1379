// Work kinds: what each library offers the daemon's work executor.
//
// A queued item names its kind; the executor runs the handler of that kind on
// a blocking worker and removes the item when the handler says it is done, or
// counts an attempt and tries again later. Each library that does work for the
// companion app exposes its own table, a function returning `Kinds`, and the
// daemon joins the tables into the executor's one (apps/virezov/serve/kinds.cpp).
//
// To add a kind: write its handler in the library that owns the work, add one
// `{"kind.name", handler}` line to that library's table (or give the library a
// new table and add that one line to the daemon's join). Nothing in the
// executor changes. A handler runs on a blocking worker, may take its time
// (the executor gives up waiting after an hour), must not hold the queue, and
// may say as much as it likes; a throw counts as "not done".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace common::work {

// The queued item a handler works on, as the executor hands it over.
struct Task {
  std::string_view id;  // the node's id of the item; answers are addressed to it
  std::string_view kind;
  const json::Json& payload;   // the work's arguments as the node sent them
  std::uint32_t attempts = 0;  // earlier attempts that were not done
};

// Sends the node a piece of the item's answer (`final` false) or its final answer.
using Say = std::function<void(std::string_view text, bool final)>;

// True when the item is done; false (or a throw) to try it again later.
using Handler = std::function<bool(const Task&, const Say&)>;

struct Kind {
  std::string name;
  Handler handler;
};
using Kinds = std::vector<Kind>;

// A handler that answers once with the text `answer` makes of the payload and
// is always done: failures are told in the answer, never retried.
Handler answering(std::function<std::string(const json::Json& payload)> answer);

}  // namespace common::work
