/*
 * Checks the Script prompt texts against exact expected strings, and checks the director's request
 * against a golden file. Each test runs a table of cases and streams the case's description into
 * any failure, so a broken row names itself. `bare` builds scenarios with an empty style and no
 * heroes, so only the fields a case sets reach a prompt. The request fixture builds its variants
 * by swapping the duration line of the golden text.
 */
#include "zizada_vazuvora/scenario/prompt.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace scenario_prompt_test {

using namespace zizada_vazuvora::script;
namespace fs = std::filesystem;

// The fixed closing sentences of the still and motion prompts; every non-empty prompt ends with
// one of them.
constexpr const char* kStill = "A single still frame of a film, vertical 9:16";
constexpr const char* kMotion = "natural motion, the scene stays as shown";

Shot shot_of(std::string action) {
  Shot s;
  s.action = std::move(action);
  return s;
}

// A scenario with no style and no heroes, holding `shots`.
Script bare(std::vector<Shot> shots) {
  Script s;
  s.title = "t";
  // Empty style strings, so the style adds no part to any prompt.
  s.style = {};
  s.shots = std::move(shots);
  return s;
}

// One shot's prompt of a scenario and the text it should be.
struct ShotCase {
  const char* what;
  Script script;
  std::size_t index;
  std::string want;
};

// `full` sets every field. Its heroes print in `who` order with the cast's spelling, so " boris"
// prints as "Boris", and "Stranger", who is not in the cast, is left out. The camera, caption,
// end, the style's avoid and the 16:9 aspect appear nowhere in the still.
TEST(Prompts, FramePrompt) {
  Shot full = shot_of("  she pours coffee ");
  full.who = {" boris", "Anna", "Stranger"};
  full.eyeline = " at the window ";
  full.shot_size = "close-up";
  full.continuity = " same kitchen, dawn ";
  full.light = "hard backlight";
  full.camera = "slow push in";  // not in a still
  full.caption = "Утро";         // not in a still
  full.end = "steam rises";      // not in a still
  Script two = bare({full});
  two.character = Character{"Anna", "tall", "coat"};
  two.characters = {{"Boris", "old", "hat"}};
  // Style fields go in the order look, palette, camera, avoid, while the still's prompt puts
  // palette before look.
  two.style = {" noir ", "grey and gold", " 50mm ", "hands"};
  two.aspect = "16:9";

  Shot nobody = shot_of("rain falls");
  nobody.who = {"Vera"};
  Script one = bare({shot_of("she waves"), nobody});
  // A cast of one with no `who` still puts that hero on screen, printed trimmed. Shot 1 of `one`,
  // whose `who` names only Vera, gets no reference sentence.
  one.character = Character{" Anna ", "a", "w"};

  Script blank = bare({shot_of("x")});
  // A name of one space is still a hero on screen, which gives the empty parentheses expected
  // below.
  blank.character = Character{" ", "", ""};
  Script blank_first = bare({shot_of("x")});
  blank_first.characters = {{"", "", ""}, {"Anna", "", ""}};
  blank_first.shots[0].who = {"", "Anna"};

  const ShotCase cases[] = {
      {"every part, heroes in `who` order, 16:9 still vertical", two, 0,
       "The characters shown in the reference images (Boris, Anna) are in this scene, keeping their exact faces, "
       "hair, skin and clothing. Scene: she pours coffee. at the window. close-up. Location and time: same kitchen, "
       "dawn. hard backlight. grey and gold. noir. 50mm. " +
           std::string(kStill)},
      {"a blank action still has its scene", bare({shot_of(" ")}), 0, std::string("Scene: . ") + kStill},
      {"the one hero of a cast of one, no `who`", one, 0,
       "The characters shown in the reference images (Anna) are in this scene, keeping their exact faces, hair, "
       "skin and clothing. Scene: she waves. " +
           std::string(kStill)},
      {"a hero with a blank name is still on screen", blank, 0,
       "The characters shown in the reference images () are in this scene, keeping their exact faces, hair, "
       "skin and clothing. Scene: x. " +
           std::string(kStill)},
      {"a blank name before a real one keeps its separator", blank_first, 0,
       "The characters shown in the reference images (, Anna) are in this scene, keeping their exact faces, hair, "
       "skin and clothing. Scene: x. " +
           std::string(kStill)},
      {"`who` naming nobody of the cast", one, 1, std::string("Scene: rain falls. ") + kStill},
      {"past the last shot", one, 2, ""},
      {"no shots", bare({}), 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.script.frame_prompt_at(c.index), c.want) << c.what;
}

// `own` sets a light only to show that the motion prompt leaves it out. Shot 2 has an empty
// action, so only the style's camera and the closing sentence remain.
TEST(Prompts, MotionPrompt) {
  Shot own = shot_of(" she turns ");
  own.camera = " handheld follow ";
  own.eyeline = "at him";
  own.light = "not used";
  Shot spaces = shot_of("he runs");
  spaces.camera = " \t ";
  Script styled = bare({own, spaces, shot_of("")});
  styled.style.camera = " 35mm, static ";

  const ShotCase cases[] = {
      {"the shot's own camera", styled, 0, std::string("she turns. at him. handheld follow. ") + kMotion},
      {"a camera of spaces takes the style's", styled, 1, std::string("he runs. 35mm, static. ") + kMotion},
      {"blank action, the style's camera", styled, 2, std::string("35mm, static. ") + kMotion},
      {"only an action", bare({shot_of("a cat sleeps")}), 0, std::string("a cat sleeps. ") + kMotion},
      {"nothing at all", bare({shot_of("")}), 0, kMotion},
      {"past the last shot", styled, 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.script.motion_prompt(c.index), c.want) << c.what;
}

// Cards are tried in order, so " anna" and "ANNA " both take the "Anna" card ahead of the later
// "anna" card. "Анна" takes its own card, and Boris, who has no card, keeps his fields.
TEST(Prompts, WorldCastReplacesTheSameHeroes) {
  Script s = bare({shot_of("x")});
  s.shots[0].who = {"anna"};
  s.character = Character{" anna", "own face", "own coat"};
  s.characters = {{"Boris", "old", "hat"}, {"ANNA ", "again", "again"}, {"Анна", "другая", "другая"}};
  const std::vector<Character> cards = {
      {"Анна", "card", "card"}, {"Anna", "card face", "card coat"}, {"anna", "second card", "second"}};
  Script want = s.clone();
  want.character = Character{"Anna", "card face", "card coat"};
  want.characters = {{"Boris", "old", "hat"}, {"Anna", "card face", "card coat"}, {"Анна", "card", "card"}};
  EXPECT_EQ(s.with_cast_from(cards), want);
  EXPECT_EQ(s.with_cast_from({}), s);
  // The shot's `who` keeps its own spelling after the cast is replaced.
  EXPECT_EQ(s.with_cast_from(cards).shots[0].who, std::vector<std::string>{"anna"});
  // A scenario without heroes gains none.
  EXPECT_EQ(bare({}).with_cast_from(cards), bare({}));
}

// World "  noir " replaces the look and is stored trimmed. The blank "   " and "" leave the own
// palette and camera untouched, spaces included. "hands\n" fills the empty avoid as "hands".
TEST(Prompts, WorldStyleReplacesTheFieldsItSets) {
  Script s = bare({shot_of("x")});
  s.style = {" own look ", " own palette ", "own camera", ""};
  Script want = s.clone();
  want.style = {"noir", " own palette ", "own camera", "hands"};
  EXPECT_EQ(s.with_style_from({"  noir ", "   ", "", "hands\n"}), want);
  // An all-empty world leaves the copy equal to the original.
  EXPECT_EQ(s.with_style_from({}), s);
}

class Request : public testing::Test {
 protected:
  // The whole request for the topic below, 30 seconds and 5 to 8 shots,
  // with neither a world nor an advertising insert.
  const std::string bare_ = testsupport::read_file(fs::path(VIREZOV_SOURCE_DIR) /
                                                   "libs/zizada_vazuvora/scenario/testdata/request.txt");
  // The duration line for 30 seconds and 5 to 8 shots; its dash is the en dash that `request`
  // writes.
  const std::string plain_line_ = "Хронометраж: около 30 секунд, кадров 5–8.";

  // `bare_` with its fourth line replaced by `line`.
  std::string with_line(const std::string& line) const {
    std::string out = bare_;
    // Only the first occurrence is replaced. The world and ad variants pass their own text
    // together with this line: the world block before it, the ad block after it.
    out.replace(out.find(plain_line_), plain_line_.size(), line);
    return out;
  }
};

TEST_F(Request, FillsTheTemplate) {
  // 24 line feeds mean the golden file has the template's 25 lines and no final line feed; a
  // failure here stops the cases below.
  ASSERT_EQ(std::count(bare_.begin(), bare_.end(), '\n'), 24);
  // The placement is set but never shows in the request.
  const Ad ad{"Зерно", "бодрит", "купи", Placement::end};
  struct Case {
    const char* what;
    Brief brief;
    std::string want;
  };
  // A world of only white space gives the bare request. A world with content is trimmed at its
  // ends, and "{}" inside it stays literal because the world is a format argument.
  const Case cases[] = {
      {"neither world nor ad", {"Кофе на рассвете", "", std::nullopt, 30, 5, 8}, bare_},
      {"a world of white space", {"Кофе на рассвете", " \n\t ", std::nullopt, 30, 5, 8}, bare_},
      {"other numbers",
       {"Кофе на рассвете", "", std::nullopt, 45, 2, 15},
       with_line("Хронометраж: около 45 секунд, кадров 2–15.")},
      {"a world, trimmed",
       {"Кофе на рассвете", "\n Мир: Порт\n{}\n ", std::nullopt, 30, 5, 8},
       with_line("\nМир: Порт\n{}\nЭто серия в существующем мире. Бери героев отсюда и продолжай                  "
                 "историю, а не начинай заново.\n\n" +
                 plain_line_)},
      {"an ad",
       {"Кофе на рассвете", "", ad, 30, 5, 8},
       with_line(plain_line_ +
                 "\nРекламная вставка обязательна: продукт «Зерно», одно обещание «бодрит», призыв «купи». Она должна "
                 "быть частью истории, а не приклеена в конец: зритель отматывает ровно то, что выглядит как "
                 "реклама. Кадр с beat=\"ad\".")},
      {"a world and an ad",
       {"Кофе на рассвете", "Мир: Порт", ad, 30, 5, 8},
       with_line("\nМир: Порт\nЭто серия в существующем мире. Бери героев отсюда и продолжай                  "
                 "историю, а не начинай заново.\n\n" +
                 plain_line_ +
                 "\nРекламная вставка обязательна: продукт «Зерно», одно обещание «бодрит», призыв «купи». Она должна "
                 "быть частью истории, а не приклеена в конец: зритель отматывает ровно то, что выглядит как "
                 "реклама. Кадр с beat=\"ad\".")},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.brief), c.want) << c.what;

  // The topic goes in as given, braces and line feeds too.
  const std::string topic = " {} \n";
  // "Тема: " plus " {} \n" plus the template's own line feed gives "Тема:  {} \n\n" right before
  // the duration line.
  EXPECT_NE(request({topic, "", std::nullopt, 30, 5, 8}).find("\nТема:  {} \n\nХронометраж"), std::string::npos);
}

}  // namespace scenario_prompt_test
