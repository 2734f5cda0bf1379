// The reach of the reel side for its tests: the fal queue is the fake one on
// 127.0.0.1, polled without real pauses, and every HTTP client comes from the
// test's own settings. The fixtures built on it hold the fakes, the reach and
// the ElevenLabs key, so a reel test says only what it adds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/services.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "support/daemon.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"
#include "zizada_vazuvora/shoot/state.hpp"

namespace testsupport {

// The fal queue client over `fal` with the clients of `http` and the state
// folder `state`; its answers stay as the fake makes them.
dedivu_duze::fal::Queue fal_reach(const fakes::FalQueue& fal, const dedivu_duze::net::Http& http,
                                  const std::filesystem::path& state);

// The reach over `fal` (whose answers then carry media to fetch), with the
// clients of `http` and the state folder `state`; ElevenLabs, the clock and
// the ffmpeg places stay as they are made, for a test to set.
zizada_vazuvora::shoot::Среда reel_reach(fakes::FalQueue& fal, const dedivu_duze::net::Http& http,
                                         const std::filesystem::path& state);

// "Кот на крыше": a cat walking along the roof, one 3-second shot a caption.
zizada_vazuvora::script::Script roof_scenario(const std::vector<std::string>& captions);

// The outside services of a reel, faked on 127.0.0.1: the fal queue, whose
// answers carry media to fetch, ElevenLabs and the Bot API; and the keys the
// reel side looks up for them. A test that runs the program points it here
// through `env` and writes `kKeys` as its secrets file; one that calls the
// reel side in this process points its context here and stores the keys.
struct ReelServices {
  ReelServices();

  // FAL_KEY, ELEVENLABS_API_KEY and TELEGRAM_BOT_TOKEN as a secrets file holds them.
  static const std::string kKeys;
  static const std::string kBotToken;

  // `base` with the services' addresses as the program reads them.
  Env env(Env base) const;
  // The context's services pointed here.
  void point(dedivu_duze::context::Services& services) const;
  // The three keys stored in the state folder `state`.
  void store_keys(const std::filesystem::path& state) const;

  fakes::FalQueue fal;
  fakes::ElevenLabs speech;
  fakes::BotApi telegram;
};

// Half a second of tone as MP3, a voice line as ElevenLabs sends one: made by
// Debian's ffmpeg once a process. Throws std::runtime_error when ffmpeg fails.
const std::string& voice_mp3();

// Changes the stored record of the shoot in `folder` under its answer lock,
// the way the answer handler writes an answer.
void under_answer_lock(const std::filesystem::path& folder,
                       const std::function<void(zizada_vazuvora::shoot::Ход&)>& change);

// A reel test: the keychain test's state folder and clients, the fake fal
// queue and the reach over it.
class ReelReachTest : public dedivu_duze::testing::KeychainTest {
 protected:
  // The submissions to the fake queue, in order: the calls, and their bodies.
  std::vector<fakes::FalQueue::Call> posted() const;
  std::vector<common::json::Json> bodies() const;

  fakes::FalQueue fake;
  zizada_vazuvora::shoot::Среда среда = reel_reach(fake, http, state);
};

// A reel test that speaks: the fake ElevenLabs as the reach's, its key
// stored, and ffmpeg looked for in the test's own runtime folder.
class VoicedReelTest : public ReelReachTest {
 protected:
  VoicedReelTest();

  fakes::ElevenLabs speech;
};

}  // namespace testsupport
