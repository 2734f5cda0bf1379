// The machine role a manifest names and the settings key `mode` holds.
#pragma once

#include <array>
#include <string_view>

namespace dedivu_duze::manifest {

enum class Mode { Recorder, Node, Standalone };

inline constexpr std::array<std::string_view, 3> kModeTags{"recorder", "node", "standalone"};

inline std::string_view tag(Mode m) { return kModeTags[static_cast<std::size_t>(m)]; }

}  // namespace dedivu_duze::manifest
