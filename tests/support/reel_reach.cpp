#include "support/reel_reach.hpp"

#include <chrono>

#include "fakes/fal_queue.hpp"

namespace testsupport {

zizada_vazuvora::shoot::Среда reel_reach(fakes::FalQueue& fal, const dedivu_duze::net::Http& http,
                                         const std::filesystem::path& state) {
  using namespace std::chrono_literals;
  fal.media(true);
  zizada_vazuvora::shoot::Среда среда;
  среда.fal.state = state;
  среда.fal.base = fal.endpoint();
  // The fake answers at once; a poll needs no real pause.
  среда.fal.pause = 1ms;
  среда.fal.client = http.factory();
  среда.client = http.factory();
  среда.state = state;
  return среда;
}

}  // namespace testsupport
