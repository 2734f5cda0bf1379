// Text-to-speech against the fake ElevenLabs: the request as sent, the checks
// of the reply and what is booked.
#include "dedivu_duze/spending/voice.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "fakes/fal_queue.hpp"
#include "support/testsupport.hpp"

namespace {

using namespace testsupport;
namespace voice = dedivu_duze::voice;
namespace spend = dedivu_duze::spend;
using Kind = voice::Error::Kind;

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
  EXPECT_EQ(none->kind(), Kind::NoKey);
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

TEST_F(Voice, RepliesThatAreNotAudioBookNothing) {
  dedivu_duze::secrets::set(state, "ELEVENLABS_API_KEY", "el-key");
  std::string long_json = R"({"detail":{"status":"invalid_api_key","message":")" + std::string(300, 'x') + "\"}}";
  struct Case {
    fakes::Reply reply;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{401, long_json}, Kind::Status, "ElevenLabs ответил 401: " + long_json.substr(0, 200)},
      {{200, ""}, Kind::Empty, "ElevenLabs вернул пустой звук"},
      {{200, long_json}, Kind::NotAudio, "вместо звука пришло другое: " + long_json.substr(0, 120)},
      {{200, "\xFF\xD0\x01"}, Kind::NotAudio, "вместо звука пришло другое: \uFFFD\uFFFD\x01"},
      {{200, "I"}, Kind::NotAudio, "вместо звука пришло другое: I"},
      // Held in memory: no more than a reply's limit of it.
      {{200, "ID3" + std::string(std::size_t{17} << 20, '\x01'), "audio/mpeg"},
       Kind::Net,
       fmt::format("сеть: запрос POST {}/v1/text-to-speech/{} не прошёл: ответ длиннее предела в 16 МиБ",
                   fake.endpoint(), voice::default_voice)},
  };
  for (const auto& c : cases) {
    fake.answer(c.reply);
    auto e = failure();
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->kind(), c.kind);
    EXPECT_EQ(std::string(e->what()), c.text);
  }
  EXPECT_TRUE(spend::since(ledger, 0).empty());

  fake.answer({200, "\xFF\xFB\x90", "audio/mpeg"});
  EXPECT_EQ(failure(), std::nullopt);
  EXPECT_EQ(spend::since(ledger, 0).size(), 1u);
}

}  // namespace
