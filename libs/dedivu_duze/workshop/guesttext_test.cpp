// The guest language-model client against the fake providers: what is sent,
// the fallback, the error texts and the bookings.
#include "dedivu_duze/workshop/guesttext.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "common/hex.hpp"

#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/llm.hpp"
#include "support/testsupport.hpp"

namespace workshop_guesttext_test {

using namespace testsupport;
namespace guesttext = dedivu_duze::guesttext;
namespace spend = dedivu_duze::spend;
namespace secrets = dedivu_duze::secrets;
using common::json::Json;

class GuestText : public dedivu_duze::testing::KeychainTest {
 protected:
  // Returns the Error's text, or "no failure" when f returns; any other exception escapes to the
  // test.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const guesttext::Error& e) {
      return e.what();
    }
    return "no failure";
  }
  // The default text is the user message the request bodies below are checked against.
  std::string ask(std::string_view user = "сделай короче") { return guesttext::ask(setup, "system", user); }

  fakes::Llm fake;
  // Both origins are the same fake; the providers are told apart by request path.
  guesttext::Setup setup{state, fake.endpoint(), fake.endpoint(), http.factory()};
};

TEST_F(GuestText, RefusesBeforeAnyRequest) {
  secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  // Blank text and an empty picture list are refused even with a key set, and no request goes out.
  EXPECT_EQ(failure([&] { ask("  \n "); }), "текст пустой");
  EXPECT_EQ(failure([&] { guesttext::ask_seeing(setup, "s", "", {}); }), "картинок нет — смотреть нечего");
  EXPECT_TRUE(fake.calls().empty());
  secrets::remove(state, "ANTHROPIC_API_KEY");
  // With no key left, each entry point reports its own no-key text, still without any request.
  EXPECT_EQ(failure([&] { ask(); }), "не задан ни один ключ для правки текста");
  std::vector<std::string> pic{"x"};
  EXPECT_EQ(failure([&] { guesttext::ask_seeing(setup, "s", "u", pic); }),
            "не задан ни один ключ для модели со зрением");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(GuestText, OnlyTheSecondKeyMakesOneOpenAiRequestBookedWithTheEditModel) {
  secrets::set(state, "OPENAI_API_KEY", "o-key");
  fake.openai(fakes::Llm::openai_text("  короче  "));
  // One OpenAI request and no Anthropic one; the answer comes back trimmed.
  EXPECT_EQ(ask(), "короче");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(calls[0].headers["authorization"], "Bearer o-key");
  std::string model = dedivu_duze::models::name(state, "текст.правка");
  EXPECT_EQ(
      Json::parse(calls[0].body),
      Json::parse(R"({"model":")" + model +
                  R"(","messages":[{"role":"system","content":"system"},{"role":"user","content":"сделай короче"}]})"));
  // The booking names the provider and the model actually used, taken from the "текст.правка"
  // setting.
  auto lines = spend::since(spend::path(state), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].provider, "openai");
  EXPECT_EQ(lines[0].model, model);
  EXPECT_EQ(lines[0].source, spend::Source::Text);
  EXPECT_EQ(lines[0].note, "работа с текстом");
}

TEST_F(GuestText, FallbackAndErrorTexts) {
  secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  // A status without a standard reason phrase is shown as its code.
  fake.anthropic({529, R"({"type":"error", "error":{"type":"overloaded_error"}})"});
  // Only the code is shown, and the body is re-dumped with its keys sorted.
  EXPECT_EQ(failure([&] { ask(); }), R"(anthropic 529: {"error":{"type":"overloaded_error"},"type":"error"})");
  auto first = fake.calls();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path, "/v1/messages");
  EXPECT_EQ(first[0].headers["x-api-key"], "a-key");
  EXPECT_EQ(first[0].headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(Json::parse(first[0].body), Json::parse(R"({"model":"claude-sonnet-5","max_tokens":4000,"system":"system",
                             "messages":[{"role":"user","content":"сделай короче"}]})"));

  secrets::set(state, "OPENAI_API_KEY", "o-key");
  // A 401 from Anthropic falls through to OpenAI; only the answer that came back is booked.
  fake.anthropic({401, R"({"error":"bad key"})"});
  fake.openai(fakes::Llm::openai_text("ответ"));
  EXPECT_EQ(ask(), "ответ");
  auto lines = spend::since(spend::path(state), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].provider, "openai");

  fake.anthropic(fakes::Llm::anthropic_text(" \n\t"));  // white space is an empty answer
  // OpenAI's body fails as non-JSON before its 500 is looked at.
  fake.openai({500, "not json"});
  EXPECT_EQ(failure([&] { ask(); }), "anthropic вернул пустой ответ; openai: ответ не в формате JSON");
  // A non-string text and an empty choices array each count as an empty reply.
  fake.anthropic({200, R"({"content":[{"type":"text","text":5}]})"});
  fake.openai({200, R"({"choices":[]})"});
  EXPECT_EQ(failure([&] { ask(); }), "anthropic вернул пустой ответ; openai вернул пустой ответ");
  // Still the one line from the earlier OpenAI answer: failed attempts book nothing.
  EXPECT_EQ(spend::since(spend::path(state), 0).size(), 1u);
  // Both test keys contain "key", so this shows they travel only in headers, never in a body.
  for (const auto& c : fake.calls()) EXPECT_EQ(c.body.find("key"), std::string::npos);
}

// A reply nested 200,000 deep is not a reply: nothing walks it (printing an
// error body would run out of stack) and nothing is booked.
TEST_F(GuestText, RepliesNestedTooDeepAreRefused) {
  secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  secrets::set(state, "OPENAI_API_KEY", "o-key");
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  fake.anthropic({529, R"({"error":)" + deep + "}"});
  fake.openai({200, R"({"choices":[{"message":{"content":)" + deep + "}}]}"});
  // Both replies fail at parsing, whatever their status.
  EXPECT_EQ(failure([&] { ask(); }), "anthropic: ответ не в формате JSON; openai: ответ не в формате JSON");
  EXPECT_TRUE(spend::since(spend::path(state), 0).empty());
}

TEST_F(GuestText, ReadsTheFirstTextBlock) {
  secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  // The thinking block is skipped, and only the first text block is used, trimmed; "нет" is
  // ignored.
  fake.anthropic({200, R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":" да "},
                                      {"type":"text","text":"нет"}]})"});
  EXPECT_EQ(ask(), "да");
  auto lines = spend::since(spend::path(state), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].provider, "anthropic");
  EXPECT_EQ(lines[0].model, "claude-sonnet-5");
}

TEST_F(GuestText, PicturesInOrderWithTheirTypes) {
  std::string png = "\x89PNG\r\n\x1a\nrest";
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  std::vector<std::string> pics{png, jpeg};
  secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  secrets::set(state, "OPENAI_API_KEY", "o-key");
  // Anthropic's 503 sends the same pictures on to OpenAI, so both request shapes can be checked.
  fake.anthropic({503, "{}"});
  fake.openai(fakes::Llm::openai_text("вижу"));
  EXPECT_EQ(guesttext::ask_seeing(setup, "s", "что тут", pics), "вижу");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  Json a = Json::parse(calls[0].body)["messages"][0]["content"];
  // Two images in the given order, then the text last.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["source"]["media_type"], "image/png");
  EXPECT_EQ(a[0]["source"]["data"], common::to_base64(png));
  EXPECT_EQ(a[1]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(a[2], Json::parse(R"({"type":"text","text":"что тут"})"));
  Json o = Json::parse(calls[1].body)["messages"][1]["content"];
  ASSERT_EQ(o.size(), 3u);
  // OpenAI's content opens with the text, followed by data URLs in picture order.
  EXPECT_EQ(o[0], Json::parse(R"({"type":"text","text":"что тут"})"));
  EXPECT_EQ(o[1]["image_url"]["url"], "data:image/png;base64," + common::to_base64(png));
  EXPECT_EQ(o[2]["image_url"]["url"], "data:image/jpeg;base64," + common::to_base64(jpeg));
  auto lines = spend::since(spend::path(state), 0);
  ASSERT_EQ(lines.size(), 1u);
  // Picture questions are booked as footage with their own note.
  EXPECT_EQ(lines[0].source, spend::Source::Footage);
  EXPECT_EQ(lines[0].note, "разбор образца");
}

TEST(GuestTextPure, MediaTypesAndPrices) {
  struct Case {
    std::string bytes;
    std::string_view type;
  };
  // A WAVE header, an 11-byte RIFF header, a cut PNG signature and empty input all fall back to
  // JPEG.
  for (const auto& c : std::vector<Case>{{"\x89PNG", "image/png"},
                                         {"GIF89a", "image/gif"},
                                         {"RIFF1234WEBP", "image/webp"},
                                         {"RIFF1234WEB", "image/jpeg"},
                                         {"RIFF1234WAVE", "image/jpeg"},
                                         {"\x89PN", "image/jpeg"},
                                         {"", "image/jpeg"}})
    EXPECT_EQ(guesttext::media_type(c.bytes), c.type) << c.bytes;
  std::string request(2000, 'a'), answer(400, 'b');
  // 2,000 and 400 characters make 500 and 100 tokens, 0.0015 + 0.0015 dollars. Two pictures raise
  // input to 3,700 tokens: 0.0111 + 0.0015 = 0.0126.
  EXPECT_NEAR(guesttext::price(request, answer), 0.003, 1e-12);
  EXPECT_NEAR(guesttext::price(request, answer, 2), 0.0126, 1e-12);
  // Characters, not bytes.
  EXPECT_NEAR(guesttext::price(std::string(4, 'a'), ""), guesttext::price("жжжж", ""), 1e-15);
}

}  // namespace workshop_guesttext_test
