// Text-to-speech against the fake ElevenLabs: the request as sent, the checks
// of the reply and what is booked.
#include "dedivu_duze/spending/voice.hpp"

#include <future>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "fakes/fal_queue.hpp"
#include "support/testsupport.hpp"

namespace spending_voice_test {

using namespace testsupport;
namespace voice = dedivu_duze::voice;
namespace spend = dedivu_duze::spend;
namespace fal = dedivu_duze::fal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using VoiceKind = voice::Error::Kind;

class Voice : public dedivu_duze::testing::KeychainTest {
 protected:
  std::optional<voice::Error> failure(std::string_view text = "привет") {
    try {
      voice::say(state, clock, http.factory(), text, "", spend::Source::Video, fake.endpoint());
    } catch (const voice::Error& e) {
      return e;
    }
    return std::nullopt;
  }

  fakes::ElevenLabs fake;
  common::ManualClock clock;
  std::filesystem::path ledger = spend::path(state);
};

TEST_F(Voice, SendsTheRequestAndBooksByCharacters) {
  auto none = failure();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind(), VoiceKind::NoKey);
  EXPECT_EQ(std::string(none->what()), "ключ ElevenLabs не задан");
  EXPECT_TRUE(fake.calls().empty());

  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "el-key");
  std::string latin(1234, 'a');
  EXPECT_EQ(voice::say(state, clock, http.factory(), latin, "   ", spend::Source::Video, fake.endpoint()),
            std::string("ID3\x03\x00\x00", 6));
  EXPECT_EQ(voice::say(state, clock, http.factory(), "съёмка", "my voice/..", spend::Source::Video, fake.endpoint())
                .substr(0, 3),
            "ID3");

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM");
  EXPECT_EQ(calls[0].headers["xi-api-key"], "el-key");
  EXPECT_EQ(calls[0].headers["accept"], "audio/mpeg");
  EXPECT_EQ(calls[0].body, R"({"model_id":"eleven_multilingual_v2","text":")" + latin +
                               R"(","voice_settings":{"similarity_boost":0.75,"stability":0.5}})");
  EXPECT_EQ(calls[1].path, "/v1/text-to-speech/my%20voice%2F%2E%2E");

  auto lines = spend::since(ledger, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].provider, "elevenlabs");
  EXPECT_EQ(lines[0].model, "eleven_multilingual_v2");
  EXPECT_EQ(lines[0].note, "озвучка");
  EXPECT_EQ(lines[0].source, spend::Source::Video);
  EXPECT_EQ(lines[0].at, spend::now(clock));
  EXPECT_DOUBLE_EQ(lines[0].usd, 0.1234);
  EXPECT_DOUBLE_EQ(lines[1].usd, 0.0006);  // six characters, twelve bytes
}

// A refusal books nothing; a success reply that is no audio was paid for
// all the same, and is booked as a call whose outcome is unknown.
TEST_F(Voice, RepliesThatAreNotAudioFailAndSuccessRepliesAreBooked) {
  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "el-key");
  std::string long_json = R"({"detail":{"status":"invalid_api_key","message":")" + std::string(300, 'x') + "\"}}";
  struct Case {
    fakes::Reply reply;
    VoiceKind kind;
    std::string text;
    bool booked;
  };
  const Case cases[] = {
      {{401, long_json}, VoiceKind::Status, "ElevenLabs ответил 401: " + long_json.substr(0, 200), false},
      {{200, ""}, VoiceKind::Empty, "ElevenLabs вернул пустой звук", true},
      {{200, long_json}, VoiceKind::NotAudio, "вместо звука пришло другое: " + long_json.substr(0, 120), true},
      {{200, "\xFF\xD0\x01"}, VoiceKind::NotAudio, "вместо звука пришло другое: \uFFFD\uFFFD\x01", true},
      {{200, "I"}, VoiceKind::NotAudio, "вместо звука пришло другое: I", true},
      // Held in memory: no more than a reply's limit of it.
      {{200, "ID3" + std::string(std::size_t{17} << 20, '\x01'), "audio/mpeg"},
       VoiceKind::Net,
       fmt::format("сеть: запрос POST {}/v1/text-to-speech/{} не прошёл: ответ длиннее предела в 16 МиБ",
                   fake.endpoint(), voice::default_voice),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    fs::remove(ledger);
    fake.answer(c.reply);
    auto e = failure();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(std::string(e->what()), c.text);
    const auto lines = spend::since(ledger, 0);
    if (c.booked) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], (spend::Entry{spend::now(clock), spend::Source::Video, "elevenlabs", "eleven_multilingual_v2",
                                        voice::price("привет"), "озвучка", spend::State::Unknown, std::nullopt}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_TRUE(common::files::entries(fal::tickets_dir(state)).empty());
  }

  fs::remove(ledger);
  fake.answer({200, "\xFF\xFB\x90", "audio/mpeg"});
  EXPECT_EQ(failure(), std::nullopt);
  ASSERT_EQ(spend::since(ledger, 0).size(), 1u);
  EXPECT_EQ(spend::since(ledger, 0)[0].state, spend::State::Confirmed);
}

// While the request is out a pending record stands for it, so a process
// that ends then leaves the call to be booked by the next settling; the
// audio reaches the caller's files before the call is booked, so one that
// ends after booking leaves the audio, never a booked call without it.
TEST_F(Voice, TheCallIsRecordedWhileOutAndKeptBeforeItIsBooked) {
  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "el-key");
  const fs::path dir = fal::tickets_dir(state);
  std::vector<fs::path> out;
  std::string record;
  std::size_t booked_while_out = 99;
  // Written on the fake's thread; the reply orders it before the reads below,
  // but only the lock says so to a race checker.
  std::mutex seen;
  fake.on_request([&] {
    std::lock_guard lock(seen);
    out = common::files::entries(dir);
    if (out.size() == 1) record = read_file(out[0]);
    booked_while_out = spend::since(ledger, 0).size();
  });
  std::optional<std::size_t> booked_while_kept;
  const std::string audio = voice::say(state, clock, http.factory(), "привет", "", spend::Source::Video,
                                       fake.endpoint(), [&](const std::string& bytes) {
                                         EXPECT_EQ(bytes.substr(0, 3), "ID3");
                                         booked_while_kept = spend::since(ledger, 0).size();
                                       });
  std::lock_guard lock(seen);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].extension().native(), fal::pending_extension);
  EXPECT_EQ(fal::pending_from_text(record), (fal::Pending{"eleven_multilingual_v2", spend::Source::Video, "озвучка",
                                                          voice::price("привет"), spend::now(clock), "elevenlabs"}));
  EXPECT_EQ(booked_while_out, 0u);
  EXPECT_EQ(booked_while_kept, 0u);
  auto lines = spend::since(ledger, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].state, spend::State::Confirmed);
  EXPECT_TRUE(common::files::entries(dir).empty());

  // The record as a process that ended with its request out leaves it: the
  // next settling books it once, as a call whose outcome is unknown.
  write_file(dir / "1-2-0.отправка", record);
  fal::Queue q;
  q.state = state;
  q.clock = &clock;
  const spend::Entry line{
      spend::now(clock), spend::Source::Video,  "elevenlabs", "eleven_multilingual_v2", voice::price("привет"),
      "озвучка",         spend::State::Unknown, std::nullopt};
  EXPECT_EQ(fal::settle(q), std::vector<spend::Entry>{line});
  EXPECT_TRUE(fal::settle(q).empty());
  lines = spend::since(ledger, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], line);

  // Audio that cannot be kept was paid for all the same.
  fake.on_request({});
  EXPECT_THROW(voice::say(state, clock, http.factory(), "привет", "", spend::Source::Video, fake.endpoint(),
                          [](const std::string&) { throw std::runtime_error("диск полон"); }),
               std::runtime_error);
  EXPECT_EQ(spend::since(ledger, 0).size(), 3u);
  EXPECT_TRUE(common::files::entries(dir).empty());
}

// Only a request that never left books nothing; one that went unanswered is
// booked as possibly paid; none goes out without its record.
TEST_F(Voice, WhatACallThatFailsOnTheWayLeaves) {
  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "el-key");
  const auto closed = bind_loopback();  // bound, not listening: the connection is refused
  const fs::path dir = fal::tickets_dir(state);
  struct Case {
    const char* what;
    VoiceKind kind;
    bool booked;
  };
  const Case cases[] = {
      {"never sent", VoiceKind::Net, false},
      {"no answer in time", VoiceKind::Net, true},
      {"no record can be written", VoiceKind::Local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::remove(ledger);
    fakes::ElevenLabs f;
    std::string api = f.endpoint();
    dedivu_duze::net::ClientFactory client = http.factory();
    std::promise<void> release;
    const std::string_view what = c.what;
    if (what == "never sent") api = "http://127.0.0.1:" + std::to_string(closed.port);
    if (what == "no record can be written") write_file(dir, "not a folder");
    if (what == "no answer in time") {
      f.on_request([held = release.get_future().share()] { held.wait(); });
      client = [this](auto) { return http.blocking(300ms); };
    }
    try {
      voice::say(state, clock, client, "привет", "", spend::Source::Video, api);
      ADD_FAILURE() << "the call went through";
    } catch (const voice::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
    release.set_value();
    const auto lines = spend::since(ledger, 0);
    ASSERT_EQ(lines.size(), c.booked ? 1u : 0u);
    if (c.booked) {
      EXPECT_EQ(lines[0].state, spend::State::Unknown);
    }
    if (what != "no record can be written") {
      EXPECT_TRUE(common::files::entries(dir).empty());
    }
    if (!c.booked) {
      EXPECT_TRUE(f.calls().empty());
    }
  }
}

}  // namespace spending_voice_test
