/*
 * Supplies the default model tiers, adds a free local tier to them, and reads the local model's id
 * from the runtime profile's settings file.
 */
#include "ambrel_brain/models.hpp"

#include <nlohmann/json.hpp>

#include "ambrel_brain/runtime.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace ambrel_brain::models {

Models Models::defaults() {
  // main costs 1, 5 and 0.1 for input, output and cache reads; strong costs three times as much on
  // each count.
  return Models{Model::make("main", "anthropic/claude-haiku-4-5", {1, 5, 0.1}),
                Model::make("strong", "anthropic/claude-sonnet-5", {3, 15, 0.3}), std::nullopt};
}

Models Models::with_local(Models models, std::string_view name, std::string_view id) {
  // Any existing local tier is replaced, and the new one is priced at zero on all three counts.
  models.local = Model::make(name, id, {0, 0, 0});
  return models;
}

std::optional<std::string> local_model_from_profile(const std::filesystem::path& home, std::string_view profile) {
  nlohmann::json doc;
  try {
    auto text = common::files::read(runtime::profile_dir(home, profile) / runtime::kSettingsFile);
    // A leading byte-order mark is dropped before parsing; any read or parse failure means no
    // local model.
    doc = nlohmann::json::parse(common::files::skip_bom(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto* list = common::json::find(doc, {"agents", "list"});
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& agent : *list) {
    const auto* id = common::json::find(agent, {"id"});
    if (!id || !id->is_string() || *id != "local") continue;
    // Only the first "local" agent counts.
    const auto* primary = common::json::find(agent, {"model", "primary"});
    // The first agent whose id is "local" decides: a non-string or unsupported model gives none
    // without looking at later agents.
    if (!primary || !primary->is_string()) return std::nullopt;
    const auto& text = primary->get_ref<const std::string&>();
    if (text.starts_with("ollama/") || text.starts_with("mlx/")) return text;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ambrel_brain::models
