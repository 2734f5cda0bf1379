// Which model tier answers a question: a free local model, the cheap paid
// model or the strong paid one. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ambrel_brain::router {

// The question as routed.
struct Request {
  std::string text;
  bool background = false;   // asked by a background job, not by a person
  bool needs_tools = false;  // the question needs the runtime's tools
  bool strong = false;       // the asker demands the strong tier (counts for background requests only)
};

enum class Tier { Local = 0, Main = 1, Strong = 2 };
std::string_view tag(Tier t);  // "local", "main", "strong"

// The tier and the reason for it, first matching rule wins:
//   background and strong → strong; background → local; needs tools → strong;
//   a code or error keyword in the trimmed text → strong; at most 280
//   characters → main; anything longer → strong.
std::pair<Tier, std::string> choose(const Request& request);

}  // namespace ambrel_brain::router
