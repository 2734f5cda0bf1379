// A model tier as the brain clients see it. Only `name` goes to the runtime
// (it is the runtime's agent id); `id` and `price` serve the accounting.
#pragma once

#include <filesystem>
#include <optional>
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

// The models of the three tiers.
struct Models {
  Model main;
  Model strong;
  std::optional<Model> local;  // none unless this machine has a local model

  // main: "anthropic/claude-haiku-4-5" at 1 / 5 / 0.1; strong:
  // "anthropic/claude-sonnet-5" at 3 / 15 / 0.3; no local model.
  static Models defaults();
  // The same models with a free local model.
  static Models with_local(Models models, std::string_view name, std::string_view id);
  bool operator==(const Models&) const = default;
};

// The local model the runtime profile's "local" agent is set up with: the
// "model" → "primary" of the first "agents" → "list" element whose "id" is
// "local", when it starts with "ollama/" or "mlx/". None when the profile's
// settings file cannot be read or has no such model.
std::optional<std::string> local_model_from_profile(const std::filesystem::path& home, std::string_view profile);

}  // namespace ambrel_brain::models
