// The reach of the reel side for its tests: the fal queue is the fake one on
// 127.0.0.1, polled without real pauses, and every HTTP client comes from the
// test's own settings.
#pragma once

#include <filesystem>

#include "dedivu_duze/settings/net.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"

namespace fakes {
class FalQueue;
}

namespace testsupport {

// The reach over `fal` (whose answers then carry media to fetch), with the
// clients of `http` and the state folder `state`; ElevenLabs, the clock and
// the ffmpeg places stay as they are made, for a test to set.
zizada_vazuvora::shoot::Среда reel_reach(fakes::FalQueue& fal, const dedivu_duze::net::Http& http,
                                         const std::filesystem::path& state);

}  // namespace testsupport
