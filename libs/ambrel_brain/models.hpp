// A model tier as the brain clients see it. Only `name` goes to the runtime
// (it is the runtime's agent id); `id` and `price` serve the accounting.
#pragma once

#include <string>
#include <string_view>

namespace ambrel_brain::models {

// US dollars per million tokens.
struct Price {
  double input = 0;
  double output = 0;
  double cache = 0;  // tokens read from the prompt cache
  bool operator==(const Price&) const = default;
};

struct Model {
  std::string id;    // provider first, e.g. "anthropic/claude-haiku-4-5"
  std::string name;  // "main", "strong" or "local"
  Price price;

  static Model make(std::string_view name, std::string_view id, Price price) {
    return Model{std::string(id), std::string(name), price};
  }
  bool operator==(const Model&) const = default;
};

}  // namespace ambrel_brain::models
