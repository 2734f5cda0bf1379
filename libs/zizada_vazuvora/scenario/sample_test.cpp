/*
 * Tests the sample scenario and the search for a scenario inside an agent's answer. The sample
 * must match the golden JSON, read back with two heroes and two shots, print back identically, and
 * be refused field by field for its placeholder texts. `from_answer` is fed answers with prose
 * around the JSON, answers cut off at several depths, and millions of nested brackets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"
#include "zizada_vazuvora/scenario/script.hpp"

namespace scenario_sample_test {

using namespace zizada_vazuvora::script;
using testing::ElementsAre;

TEST(ScenarioSample, IsTheGoldenTextAndACompleteScenario) {
  const std::string text = образец();
  EXPECT_EQ(text, testsupport::read_file(std::filesystem::path(VIREZOV_SOURCE_DIR) /
                                         "libs/zizada_vazuvora/scenario/testdata/sample.json"));
  const Script s = from_text(text);
  EXPECT_EQ(s.cast().size(), 2u);
  EXPECT_EQ(s.shots.size(), 2u);
  EXPECT_NE(s.style, Style::defaults());
  // Printing what was read gives the same text, so reading and pretty-printing round-trip the
  // sample.
  EXPECT_EQ(pretty(s), text);
  EXPECT_THAT(s.complaints(), testing::IsEmpty());

  // Read back, the sample is refused for nothing but being the sample.
  std::vector<std::string> labels;
  // Each refusal is cut at its first ": «", so only the label before the quoted value is compared.
  for (const std::string& refusal : s.refusals({})) labels.push_back(refusal.substr(0, refusal.find(": «")));
  EXPECT_THAT(labels, ElementsAre("название", "логлайн", "стиль, вид", "стиль, палитра", "стиль, оптика", "герой, имя",
                                  "герой, внешность", "герой, одежда", "герой, имя", "герой, внешность",
                                  "герой, одежда", "кадр 1, действие", "кадр 1, конец", "кадр 1, титр", "кадр 1, свет",
                                  "кадр 1, взгляд", "кадр 1, continuity", "кадр 2, действие", "кадр 2, конец",
                                  "кадр 2, титр", "кадр 2, свет", "кадр 2, взгляд", "кадр 2, continuity"));
}

// Three shots as an agent writes them; `third` is the third shot's text.
std::string scenario(
    std::string_view third = R"({"beat": "payoff", "action": "she laughs at the rain", "who": ["Аня"]})") {
  // The first two shots hide braces, brackets and an escaped quote inside strings, which the
  // bracket scan must pass over.
  return R"({"title": "Дождь", "logline": "Аня и дождь", "characters": [{"name": "Аня", "appearance": "a", "wardrobe": "w"}],
 "shots": [
  {"beat": "hook", "action": "rain hits the window {hard}", "who": ["Аня"]},
  {"beat": "turn", "action": "she says \"}]\" and [opens] {the} door", "who": ["Аня"]},
  )" + std::string(third) +
         "\n ]\n}";
}

TEST(ScenarioFromAnswer, FindsAndMendsTheScenario) {
  const std::string whole = scenario();
  const std::string cut_in_action = whole.substr(0, whole.find("she laughs") + 5);
  const std::string who = R"(["Аня"])";
  // After its `who` closes, the third shot leaves three brackets open. The last closer that leaves
  // fewer than three open is then the second shot's, so two shots remain.
  const std::string cut_after_who = whole.substr(0, whole.rfind(who) + who.size());  // the third shot's who closed
  // The text is cut inside the first shot's action. Only the characters list closed before that
  // point, so the repaired text has no shots and is refused.
  const std::string cut_in_first = whole.substr(0, whole.find("{hard}"));
  // Braces in prose before or after the JSON make the first "{" or the last "}" miss the scenario.
  // The scan then ends with nothing open, so there is nothing to mend and the answer is refused.
  struct Case {
    std::string name, answer;
    std::size_t shots;  // 0: nothing
  } cases[] = {
      {"no brace", "Сценарий не получился, извини.", 0},
      {"prose around", "Вот сценарий:\n" + whole + "\nСнимай! Удачи.", 3},
      {"Cyrillic prose and text", "Держи — «Дождь»: " + whole + " Всё.", 3},
      {"no shots", R"(Вот: {"title": "t", "shots": []} и всё)", 0},
      {"cut inside the third action", "Вот:\n" + cut_in_action, 2},
      {"cut after the third shot's who", cut_after_who, 2},
      {"cut inside the first shot", cut_in_first, 0},
      {"braces in the prose after", whole + " (см. {выше})", 0},
      {"a brace in the prose before", "Формат {как договорились}: " + whole, 0},
      {"a shot without its beat", scenario(R"({"action": "she laughs at the rain"})"), 0},
  };
  for (const auto& c : cases) {
    auto got = from_answer(c.answer);
    if (c.shots == 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->shots.size(), c.shots) << c.name;
    EXPECT_EQ(got->title, "Дождь") << c.name;
    EXPECT_EQ(got->logline, "Аня и дождь") << c.name;
    // The second shot's action keeps its brackets and escaped quote whether the scenario read
    // whole or was repaired.
    EXPECT_EQ(got->shots[1].action, "she says \"}]\" and [opens] {the} door") << c.name;
  }
}

// The answer is the agent's free text: nesting of any depth is scanned, not
// recursed into.
TEST(ScenarioFromAnswer, DeepNestingIsHarmless) {
  // 4u << 20 is 4,194,304 brackets per run; the answer scan keeps its brackets in a vector, not on
  // the call stack.
  const std::size_t deep = 4u << 20;
  for (std::string head : {"{", R"({"title": "t", "x": )", R"({"title": "t", "shots": )"}) {
    EXPECT_FALSE(from_answer(head + std::string(deep, '['))) << head;
    EXPECT_FALSE(from_answer(head + std::string(deep, '[') + std::string(deep, ']') + "}")) << head;
  }
  // A deep, fully closed value under a key outside the scenario's fields still leaves a scenario
  // with its one shot.
  const std::string kept = R"({"title": "t", "zz": )" + std::string(deep, '[') + std::string(deep, ']') +
                           R"(, "shots": [{"beat": "hook", "action": "go"}]})";
  auto got = from_answer(kept);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->shots.size(), 1u);
}

}  // namespace scenario_sample_test
