/*
 * Builds what reel tests need to reach their fakes. `fal_reach` gives a fal queue client over the
 * fake with a 1 ms poll pause. `reel_reach` first switches the fake to media answers and then
 * wraps that client in a `Среда`. `ReelServices` holds three fakes and hands out the same
 * endpoints and keys three ways: as environment, as context services, or as stored secrets. The
 * fixtures build their `среда` from their own `fake`, `http` and `state` members, and
 * `VoicedReelTest` then adds ElevenLabs, a runtime folder and its key.
 */
#include "support/reel_reach.hpp"

#include <chrono>

#include "common/files.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"

namespace testsupport {

dedivu_duze::fal::Queue fal_reach(const fakes::FalQueue& fal, const dedivu_duze::net::Http& http,
                                  const std::filesystem::path& state) {
  using namespace std::chrono_literals;
  dedivu_duze::fal::Queue queue;
  queue.state = state;
  queue.base = fal.endpoint();
  // The fake answers at once; a poll needs no real pause.
  queue.pause = 1ms;
  queue.client = http.factory();
  return queue;
}

zizada_vazuvora::shoot::Среда reel_reach(fakes::FalQueue& fal, const dedivu_duze::net::Http& http,
                                         const std::filesystem::path& state) {
  // media(true) is set on the fake before the reach is built, so the answers this reach sees carry
  // media to fetch.
  fal.media(true);
  zizada_vazuvora::shoot::Среда среда;
  среда.fal = fal_reach(fal, http, state);
  // The reach's own client and its fal queue's client come from the same http factory, and both
  // use the same state folder.
  среда.client = http.factory();
  среда.state = state;
  return среда;
}

zizada_vazuvora::script::Script roof_scenario(const std::vector<std::string>& captions) {
  zizada_vazuvora::script::Script s;
  s.title = "Кот на крыше";
  // Each caption gives exactly one shot, with everything else fixed; two captions give two
  // 3-second shots.
  for (const std::string& caption : captions)
    s.shots.push_back({.action = "a cat walks along the roof",
                       .camera = "slow push-in",
                       .shot_size = "medium",
                       .light = "dawn",
                       .caption = caption,
                       .seconds = 3});
  return s;
}

const std::string ReelServices::kBotToken = "42:owner";
// Both strings are defined in this file, kBotToken first, so it is already constructed when kKeys
// is built from it.
const std::string ReelServices::kKeys = "FAL_KEY=k-1\nELEVENLABS_API_KEY=e-1\nTELEGRAM_BOT_TOKEN=" + kBotToken + "\n";

ReelServices::ReelServices() { fal.media(true); }

Env ReelServices::env(Env base) const {
  // base is taken by value, so the caller's map is left unchanged and only the returned copy
  // carries the three addresses.
  base["AMBREL_FAL_QUEUE"] = fal.endpoint();
  base["VIREZOV_ELEVENLABS_API"] = speech.endpoint();
  base["VIREZOV_TELEGRAM_API"] = telegram.endpoint();
  return base;
}

void ReelServices::point(dedivu_duze::context::Services& services) const {
  services.fal_queue = fal.endpoint();
  services.elevenlabs = speech.endpoint();
  services.telegram = telegram.endpoint();
}

void ReelServices::store_keys(const std::filesystem::path& state) const {
  // These are the same three names and values as in kKeys, so a test gets identical keys either
  // way.
  dedivu_duze::secrets::set(state, "FAL_KEY", "k-1");
  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "e-1");
  dedivu_duze::secrets::set(state, "TELEGRAM_BOT_TOKEN", kBotToken);
}

const std::string& voice_mp3() {
  // The lambda runs once per process, on the first call; its temporary folder is removed as it
  // returns, so only the bytes are kept.
  static const std::string bytes = [] {
    TempDir dir;
    lavfi(dir / "line.mp3", {"sine=duration=0.5", "-c:a", "libmp3lame"});
    return read_file(dir / "line.mp3");
  }();
  return bytes;
}

void under_answer_lock(const std::filesystem::path& folder,
                       const std::function<void(zizada_vazuvora::shoot::Ход&)>& change) {
  // The answer lock is held from the read through the write, so anyone else taking the same lock
  // cannot write between them.
  common::files::Lock lock(folder / zizada_vazuvora::shoot::layout::kОтвет, 0666);
  auto record = zizada_vazuvora::shoot::Ход::прочитать(folder);
  change(record);
  record.записать(folder);
}

std::vector<fakes::FalQueue::Call> ReelReachTest::posted() const {
  std::vector<fakes::FalQueue::Call> out;
  // Only POSTs are kept, in the fake's call order; the polls and fetches it also records are
  // dropped.
  for (auto& c : fake.calls())
    if (c.method == "POST") out.push_back(c);
  return out;
}

std::vector<common::json::Json> ReelReachTest::bodies() const {
  std::vector<common::json::Json> out;
  for (const auto& c : posted()) out.push_back(common::json::Json::parse(c.body));
  return out;
}

VoicedReelTest::VoicedReelTest() {
  среда.elevenlabs = speech.endpoint();
  // The runtime folder lies under the test's own dir, so ffmpeg is looked for there.
  среда.places = {dir / "runtime", std::nullopt};
  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "k-1");
}

}  // namespace testsupport
