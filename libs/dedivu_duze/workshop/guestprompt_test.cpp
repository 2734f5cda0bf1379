// Planners against the fake language models, and the builders' exact texts.
#include "dedivu_duze/workshop/guestprompt.hpp"

#include <gtest/gtest.h>

#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/settings/test_keychain.hpp"
#include "dedivu_duze/workshop/prompts.hpp"
#include "fakes/llm.hpp"
#include "support/testsupport.hpp"

namespace workshop_guestprompt_test {

using namespace testsupport;
namespace gp = dedivu_duze::guestprompt;
namespace prompts = dedivu_duze::prompts;
namespace secrets = dedivu_duze::secrets;
using common::json::Json;
using gp::Тело;

// The second attempt's user text is expected to be the request followed by exactly this.
constexpr std::string_view kSuffix = "\n\nОтветь строго по форме из правил: только JSON, без пояснений.";

class Planners : public dedivu_duze::testing::KeychainTest {
 protected:
  // Only the Anthropic key is set, so no attempt falls back to OpenAI and each attempt is one
  // recorded call.
  void SetUp() override { secrets::set(state, "ANTHROPIC_API_KEY", "a-key"); }
  // The user texts sent, in order, and whether each carried pictures.
  std::vector<std::pair<std::string, bool>> sent() {
    // Each body is an Anthropic request: string content means words only; array content means
    // pictures first and the text block last, as ask_seeing builds it.
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& c : fake.calls()) {
      Json content = Json::parse(c.body)["messages"][0]["content"];
      if (content.is_string()) out.emplace_back(content.get<std::string>(), false);
      else out.emplace_back(content.back()["text"].get<std::string>(), true);
    }
    return out;
  }

  fakes::Llm fake;
  dedivu_duze::guesttext::Setup setup{state, fake.endpoint(), fake.endpoint(), http.factory()};
};

TEST_F(Planners, PictureAnalysisFirstSecondAndFallback) {
  // The object sits inside prose, yet the JSON between the first "{" and the last "}" parses. The
  // instruction comes back trimmed, and the expected body is None although the answer says
  // "Slimmer".
  fake.anthropic(fakes::Llm::anthropic_text(
      R"(Вот разбор: {"kind":"other","instruction":" Make the tubes glass. ","body":"Slimmer"} Надеюсь, помог)"));
  EXPECT_EQ(gp::понять_по(setup, "трубки стеклянные", std::nullopt),
            (gp::Разбор{"Make the tubes glass.", gp::Вид::Other, Тело::None, true}));

  // An empty instruction is unusable; two objects in one answer do not parse.
  fake.anthropic(fakes::Llm::anthropic_text(R"({"kind":"person","instruction":"","body":"fuller"})"));
  // This reply is used because the first one's empty instruction made it unusable.
  fake.anthropic(fakes::Llm::anthropic_text(R"({"instruction":"Fuller face","body":"fuller"})"));
  EXPECT_EQ(gp::понять_по(setup, "потолще", std::nullopt),
            (gp::Разбор{"Fuller face", gp::Вид::Person, Тело::Fuller, true}));
  auto texts = sent();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].first, "потолще" + std::string(kSuffix));

  // From the first "{" to the last "}" spans two objects, which is not one JSON value. The next
  // answer holds no JSON, so both attempts leave no plan.
  fake.anthropic(fakes::Llm::anthropic_text(R"({"a":1} {"instruction":"x"})"));
  fake.anthropic(fakes::Llm::anthropic_text("не знаю"));
  std::string request = "хочу похудеть, но живот не трогать";
  // In the fallback the request is the instruction, kind stays Person, understood is false, and
  // the body matches body_change's Slimmer for this text.
  EXPECT_EQ(gp::понять_по(setup, request, std::nullopt), (gp::Разбор{request, gp::Вид::Person, Тело::Slimmer, false}));
  EXPECT_EQ(gp::understand(setup, "x"), "x");  // unscripted: the provider fails, no second attempt
  // 1 + 2 + 2 + 1: one call for the first case, two each for the retry and the fallback cases, and
  // one failed call for understand.
  EXPECT_EQ(fake.calls().size(), 6u);
}

TEST_F(Planners, AFailedVisionCallAsksByWords) {
  fake.anthropic({500, R"({"e":1})"});
  fake.anthropic(fakes::Llm::anthropic_text("no json"));
  fake.anthropic(fakes::Llm::anthropic_text(R"({"motion":"The cyst shrinks","avoid":[" cyst growing ",5,""]})"));
  testing::internal::CaptureStdout();
  gp::Съёмка plan = gp::animate_plan(setup, "пусть киста уменьшится", std::string("\x89PNG...."));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "разбор со зрением не вышел (anthropic 500 Internal Server Error: {\"e\":1}) — разбираю словами\n");
  // animate_plan leaves the empty scene empty. The avoid list is trimmed and loses the number and
  // the empty string.
  EXPECT_EQ(plan, (gp::Съёмка{"", "The cyst shrinks", {"cyst growing"}, gp::Стиль::Фото}));
  auto texts = sent();
  // The failed vision call uses up no attempt: two words-only attempts follow it.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(texts[0].second);
  EXPECT_FALSE(texts[1].second);
  EXPECT_FALSE(texts[2].second);  // the picture was not seen, so the second attempt goes by words
}

TEST_F(Planners, FootagePlans) {
  // "visualization" maps to Визуализация, and the empty scene is filled from the motion.
  fake.anthropic(fakes::Llm::anthropic_text(R"({"style":"visualization","scene":"","motion":"Blood flows up"})"));
  EXPECT_EQ(gp::footage_plan(setup, "кровь"),
            (gp::Съёмка{"Blood flows up", "Blood flows up", {}, gp::Стиль::Визуализация}));
  fake.anthropic(fakes::Llm::anthropic_text("first"));
  // Neither answer holds JSON, so the last non-empty one becomes the free-text plan for both scene
  // and motion; guesttext already trimmed it.
  fake.anthropic(fakes::Llm::anthropic_text("  second free text  "));
  EXPECT_EQ(gp::footage_plan(setup, "лимфа"),
            (gp::Съёмка{"second free text", "second free text", {}, gp::Стиль::Фото}));
  // A plan nested past any real one is no plan.
  fake.anthropic(
      fakes::Llm::anthropic_text(R"({"scene":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}"));
  fake.anthropic(fakes::Llm::anthropic_text("vessels glow"));
  EXPECT_EQ(gp::footage_plan(setup, "сосуды"), (gp::Съёмка{"vessels glow", "vessels glow", {}, gp::Стиль::Фото}));
  // Both attempts fail: the request stands for scene and motion.
  EXPECT_EQ(gp::animate_understand(setup, "мышца сокращается"), "мышца сокращается");
}

TEST_F(Planners, RestyleFallsBackToThePictureAnalysis) {
  fake.anthropic(fakes::Llm::anthropic_text("Make it night. Keep the people."));
  EXPECT_EQ(gp::restyle_understand(setup, "сделай ночь"), "Make it night. Keep the people.");
  EXPECT_EQ(Json::parse(fake.calls()[0].body)["system"], *prompts::original("переделка.перевод"));
  // After the restyle call fails, the picture analysis reads the next reply as analysis JSON.
  fake.anthropic({529, "{}"});
  fake.anthropic(fakes::Llm::anthropic_text(R"({"instruction":"Night sky"})"));
  EXPECT_EQ(gp::restyle_understand(setup, "сделай ночь"), "Night sky");
}

// Case does not matter ("ВЕС"). With both a fuller and a slimmer word, Slimmer is expected. A
// weight word beside "толстым" expects Fuller. "без живота" and "улыбнись" expect None.
TEST(BodyChange, Table) {
  struct Case {
    std::string_view text;
    Тело body;
  };
  for (const auto& c : std::vector<Case>{
           {"хочу похудеть, но живот не трогать", Тело::Slimmer},
           {"сделай толстым. а лучше стройным", Тело::Slimmer},
           {"какой у меня вес", Тело::Unspecified},
           {"хотелось бы улыбку", Тело::Unspecified},
           {"ВЕС побольше! Толстым", Тело::Fuller},
           {"толстым; какой вес", Тело::Fuller},
           {"опухшее лицо", Тело::Swollen},
           {"без живота", Тело::None},
           {"улыбнись", Тело::None},
       })
    EXPECT_EQ(gp::body_change(c.text), c.body) << c.text;
}

// Until store writes the rules file into the temp state folder, builders use the original texts.
class Builders : public testing::Test {
 protected:
  void store(const std::string& text) { write_file(prompts::file(dir.path()), text); }
  TempDir dir;
};

TEST_F(Builders, Texts) {
  const fs::path& s = dir.path();
  // Surrounding white space and both trailing full stops go before ". " and the general rules are
  // added.
  EXPECT_EQ(gp::edit(s, " glass tubes.. "),
            "Using the provided image: glass tubes. " + *prompts::original("картинка.правила-общие"));
  EXPECT_EQ(
      gp::image(s, "fuller face."),
      "This is my own photo. I want to see how I would look if: fuller face. \nMake this change clearly visible — a "
      "photo that comes back looking the same is not what I asked for. Show me that version of myself in the "
      "same room, same hair, same clothes, same pose and same framing. Photorealistic phone photo, natural "
      "uneven skin. " +
          *prompts::original("картинка.правила"));
  // Only Slimmer adds the sentence against a heavier body; Unspecified adds nothing before "Change
  // only".
  std::string restored = gp::restore_face("slimmer.", Тело::Slimmer);
  EXPECT_TRUE(
      restored.starts_with("The first image is me after the change, the second image is my real face before "
                           "it. The change I asked for is: slimmer. Keep"));
  EXPECT_NE(restored.find("must stay exactly as they are. Do not make me heavier again: keep the slimmer body exactly "
                          "as it is there. Change only who I am"),
            std::string::npos);
  EXPECT_NE(gp::restore_face("x", Тело::Unspecified).find("as they are. Change only"), std::string::npos);
  EXPECT_TRUE(
      gp::frame_in("A knee joint...", gp::Стиль::Фото).starts_with("A knee joint. Single still frame. Photographic"));
  EXPECT_TRUE(
      gp::frame_in("x", gp::Стиль::Визуализация).ends_with("family safe, unlabelled image free of text and logos."));
  // This camera motion gets no "Static camera." sentence, while the muscle motion below does.
  EXPECT_EQ(gp::animate("The camera slowly pushes in"),
            "The camera slowly pushes in. Only this changes; everything else in the frame stays still and exactly as "
            "in the source image, with the same shapes, colours, lighting, background and style. One continuous shot.");
  EXPECT_TRUE(gp::animate("The muscle contracts.").starts_with("The muscle contracts. Only this changes;"));
  EXPECT_TRUE(gp::animate("The muscle contracts.").ends_with("style. Static camera. One continuous shot."));
  // "Torn" becomes "with a mucosal tear", "rectal and anal canal" becomes "anorectal canal" and
  // "Blood" becomes "haemorrhage", all lower case, followed by a fixed illustration sentence.
  EXPECT_EQ(gp::softer("Torn tissue"),
            "with a mucosal tear tissue. Medical illustration style, anatomical atlas, clinical and neutral.");
  EXPECT_EQ(gp::softer("rectal and anal canal, Blood"),
            "anorectal canal, haemorrhage. Medical illustration style, anatomical atlas, clinical and neutral.");
  EXPECT_EQ(gp::footage(s, "Flow."), "Flow. " + *prompts::original("футаж.правила"));
  EXPECT_EQ(gp::restyle(s, "Night."), "Night. " + *prompts::original("переделка.правила"));

  store(R"({"rules": {"футаж.избегать": "blood, flicker, Blood", "футаж.образец": " slow dolly \n",
                      "футаж.правила": "Keep it. "}})");
  // Terms the motion already names are dropped regardless of case, so both blood entries go.
  EXPECT_EQ(gp::footage_negative_for(s, "blood flows", {}), "flicker");
  // " КРОВЬ " goes because the motion names "Кровь". The duplicate "Blood", the repeated "flicker"
  // and the empty term also go, and "tubes" is appended.
  EXPECT_EQ(gp::footage_negative_for(s, "Кровь течёт", {" КРОВЬ ", "flicker", "", "tubes"}), "blood, flicker, tubes");
  // The stored rules and the trimmed sample follow the motion, and the expected text keeps two
  // spaces between them.
  EXPECT_EQ(gp::footage(s, "Flow"), "Flow. Keep it.  slow dolly");
}

}  // namespace workshop_guestprompt_test
