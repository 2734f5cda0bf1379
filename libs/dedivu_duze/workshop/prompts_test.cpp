/*
 * Tests the prompt store against a temporary state folder: the fixture writes the overrides file
 * and looks up one record from all by key. The cases pin the table's size, order and some exact
 * texts, the fallback when there is no file, how blank, untrimmed and unknown overrides resolve,
 * that any fault voids the whole file, and that each call reads the file again.
 */
#include "dedivu_duze/workshop/prompts.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace workshop_prompts_test {

using namespace testsupport;
namespace prompts = dedivu_duze::prompts;

class PromptsTest : public ::testing::Test {
 protected:
  // Overwrites the overrides file in the fixture's folder, so each call replaces what an earlier
  // one stored.
  void store(const std::string& text) { write_file(prompts::file(dir.path()), text); }
  // Throws instead of returning a default, so a key missing from all fails the test instead of
  // passing by accident.
  prompts::Rule rule(std::string_view key) {
    for (auto& r : prompts::all(dir.path()))
      if (r.key == key) return r;
    throw std::runtime_error("no row");
  }
  TempDir dir;
};

TEST_F(PromptsTest, TableHoldsThirteenRowsInOrderWithTheShortTexts) {
  auto rows = prompts::table();
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0].key, "картинка.правила");
  EXPECT_EQ(rows[4].key, "портрет.промпт");
  EXPECT_EQ(rows[4].description,
            "Правила для текстовой модели, которая собирает промпт портрета из карточки героя и просьбы человека. "
            "Просьба главнее карточки: если человек описал героя заново, он и решает, как тот выглядит.");
  EXPECT_EQ(rows[11].description,
            "Дописывается, когда переделывают присланный ролик. Здесь исходник — само видео, поэтому главное не «не "
            "подмени героя», а «не трогай движение и раскадровку»: за них человек ролик и прислал.");
  EXPECT_EQ(rows[12].key, "футаж.образец");
  EXPECT_EQ(*prompts::original("футаж.правила"),
            "Keep the subject and the scene exactly as in the source image, with the same identity, style and colours "
            "from the first frame to the last. Natural, smooth, continuous motion. High detail.");
  // Each instruction prompt states the answer shape its planner reads.
  EXPECT_NE(prompts::original("картинка.перевод")->find(R"("kind":"person|other")"), std::string::npos);
  EXPECT_NE(prompts::original("футаж.перевод")->find(R"("style":"visualization|photo|illustration")"),
            std::string::npos);
  EXPECT_NE(prompts::original("футаж.оживить")->find(R"({"motion":"…","avoid":["…"]})"), std::string::npos);
  // The trailing space shows that keys are matched exactly, with no trimming.
  EXPECT_FALSE(prompts::original("футаж.правила ").has_value());
}

TEST_F(PromptsTest, NoFileGivesBuiltInTexts) {
  for (const auto& r : prompts::all(dir.path())) {
    EXPECT_FALSE(r.edited) << r.key;
    EXPECT_EQ(r.text, r.default_);
    EXPECT_EQ(prompts::text(dir.path(), r.key), r.default_);
  }
  // The last row has no built-in text, so with no file its key resolves to "".
  EXPECT_EQ(prompts::text(dir.path(), "футаж.образец"), "");
  EXPECT_EQ(prompts::text(dir.path(), "нет.такого"), "");
}

TEST_F(PromptsTest, OverridesCountWhenNotBlankAndAreUsedAsStored) {
  // The BOM, the extra "other" key, a whitespace-only override, an untrimmed override and an
  // unknown key are all combined in one file.
  store(
      "\xEF\xBB\xBF{\"other\": 1, \"rules\": {\"футаж.правила\": \"   \", \"картинка.правила\": \"  keep\\n\", "
      "\"нет.такого\": \"x\"}}");
  EXPECT_EQ(prompts::text(dir.path(), "футаж.правила"), *prompts::original("футаж.правила"));
  EXPECT_FALSE(rule("футаж.правила").edited);
  EXPECT_EQ(prompts::text(dir.path(), "картинка.правила"), "  keep\n");
  EXPECT_TRUE(rule("картинка.правила").edited);
  EXPECT_EQ(rule("картинка.правила").text, "  keep\n");
  EXPECT_EQ(prompts::text(dir.path(), "нет.такого"), "x");
  // The unknown key is served by text but never adds a row to all.
  EXPECT_EQ(prompts::all(dir.path()).size(), 13u);
}

TEST_F(PromptsTest, AFaultAnywhereVoidsTheWholeFile) {
  // In order: a number among strings, rules as an array, a top-level array, trailing text after
  // the object, and an unclosed object.
  for (std::string bad :
       {R"({"rules": {"картинка.правила": "a", "футаж.правила": 5}})", R"({"rules": ["картинка.правила"]})",
        R"([{"rules": {}}])", R"({"rules": {"картинка.правила": "a"}} x)", R"({"rules": {"картинка.правила": "a")"}) {
    store(bad);
    EXPECT_TRUE(prompts::saved_at(prompts::file(dir.path())).empty()) << bad;
    EXPECT_EQ(prompts::text(dir.path(), "картинка.правила"), *prompts::original("картинка.правила")) << bad;
  }
}

TEST_F(PromptsTest, AnEditIsSeenByTheNextCall) {
  store(R"({"rules": {"футаж.образец": "slow"}})");
  EXPECT_EQ(prompts::text(dir.path(), "футаж.образец"), "slow");
  // The second store must be seen by the next call, which holds only because nothing is cached
  // between calls.
  store(R"({"rules": {"футаж.образец": "fast"}})");
  EXPECT_EQ(prompts::text(dir.path(), "футаж.образец"), "fast");
}

}  // namespace workshop_prompts_test
