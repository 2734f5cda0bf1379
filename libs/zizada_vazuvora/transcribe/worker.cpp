#include "zizada_vazuvora/transcribe/worker.hpp"

#include "dedivu_duze/settings/config.hpp"

namespace zizada_vazuvora::worker {

std::string подпись_дорожки(ambrel_recorder::session::Track track, const std::filesystem::path& settings) {
  if (track == ambrel_recorder::session::Track::Others) return "собеседники";
  try {
    auto config = dedivu_duze::config::Config::load(settings);
    if (auto name = config.who_can().owner_name()) return *name;
  } catch (const std::exception&) {
    // An unreadable settings file only means that no owner is named.
  }
  return "микрофон";
}

}  // namespace zizada_vazuvora::worker
