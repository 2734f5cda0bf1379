// `virezov world` run as a process over a temporary installation: what the
// agent reads back, and the world files it leaves.
#include <algorithm>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dedivu_duze/settings/config.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "support/daemon.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/scenario/world.hpp"

namespace commands_world_test {

using namespace testsupport;
using namespace std::chrono_literals;
using testing::StartsWith;
namespace casting = zizada_vazuvora::casting;
using zizada_vazuvora::world::World;

// Runs the virezov binary's world subcommand as a child process against a fresh Installation and
// checks both its output and the world files under the data folder's миры.
class WorldCommandTest : public testing::Test {
 protected:
  testsupport::Run world(std::vector<std::string> args) const {
    // Puts the executable and "world" in front, so callers pass only what follows; for example,
    // {"list"} runs virezov world list.
    args.insert(args.begin(), {testsupport::virezov(), "world"});
    return run(args, installation.env());
  }

  // Runs each step in order, the files changing between them.
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  // Each step must exit 0, print exactly the expected stdout and leave stderr empty. These are
  // EXPECTs, so a failing step does not stop the later ones, and those then run against whatever
  // files it left.
  void steps(const std::vector<Step>& steps) const {
    for (const auto& s : steps) {
      auto r = world(s.args);
      EXPECT_EQ(r.status, 0) << testing::PrintToString(s.args) << r.err;
      EXPECT_EQ(r.out, s.out) << testing::PrintToString(s.args);
      EXPECT_EQ(r.err, "") << testing::PrintToString(s.args);
    }
  }

  // Declared before root, so it is constructed first and root's initializer can read its data
  // path.
  Installation installation;
  fs::path root = installation.data / "миры";
};

TEST_F(WorldCommandTest, ListShowAndLoreFindWorldsByTheirFolder) {
  // An empty root lists as no worlds. Showing a missing world exits 1 with a one-line error that
  // names the world as given, leading space kept.
  steps({{{"list"}, "миров пока нет\n"}});
  auto r = world({"show", " Дача"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: мира « Дача» нет\n");
  EXPECT_FALSE(fs::exists(root)) << "neither list nor show creates anything";

  // Names that map to one folder reach one world, which keeps the name it
  // was created with; the list is of stored names in byte order.
  steps({
      {{"lore", " Дача", "  первая запись\n"}, "дописано в лор мира « Дача»\n"},
      {{"lore", "Дача. ", "вторая"}, "дописано в лор мира « Дача»\n"},
      {{"lore", "Лес: начало", "x"}, "дописано в лор мира «Лес: начало»\n"},
      {{"lore", "Лес| начало", "y"}, "дописано в лор мира «Лес: начало»\n"},
      {{"character", "Forest", "Anna", "--appearance", "рыжая"}, "герой «Anna» записан в мир «Forest»\n"},
      {{"list"}, " Дача\nForest\nЛес: начало\n"},
  });
  // Both lore texts reached one file, in folder Дача, even though the stored name keeps its
  // leading space. Each text is trimmed, and entries are joined by two blank lines.
  EXPECT_EQ(read_file(root / "Дача" / "лор.md"), "первая запись\n\n\nвторая\n");

  const auto dacha = World::find(root, "Дача");
  // The briefing quotes the lore between <<< and >>>, so the show step below compares against a
  // briefing that really holds it.
  ASSERT_THAT(dacha.briefing(), testing::HasSubstr("<<<\nпервая запись\n\n\nвторая\n>>>\n"));
  steps({{{"show", "Дача"}, dacha.briefing() + "\n"}});
}

// A second character call without options overwrites the card with empty appearance and wardrobe
// instead of keeping the earlier values.
TEST_F(WorldCommandTest, CharacterWithoutOptionsEmptiesTheCard) {
  steps({
      {{"character", "Дача", "Anna", "--appearance", " рыжая ", "--wardrobe", "плащ"},
       "герой «Anna» записан в мир «Дача»\n"},
      {{"character", "Дача", "Anna"}, "герой «Anna» записан в мир «Дача»\n"},
  });
  // The card is two-space-indented JSON named after the hero, with no trailing newline, and
  // rewriting the hero leaves one card.
  EXPECT_EQ(read_file(root / "Дача" / "персонажи" / "Anna.json"),
            "{\n  \"name\": \"Anna\",\n  \"appearance\": \"\",\n  \"wardrobe\": \"\"\n}");
  EXPECT_EQ(World::find(root, "Дача").cast().size(), 1u);
}

// Each call prints all four fields after the change. Given values are trimmed, a blank value
// counts as unset, and fields not given keep their stored value.
TEST_F(WorldCommandTest, StylePrintsTheWholeStyleAfterTheChange) {
  const auto defaults = zizada_vazuvora::script::Style::defaults();
  const auto printed = [](const std::string& look, const std::string& palette, const std::string& camera,
                          const std::string& avoid) {
    return "вид мира «Дача»:\n  вид: " + look + "\n  палитра: " + palette + "\n  оптика: " + camera +
           "\n  не снимать: " + avoid + "\n";
  };
  steps({
      {{"style", "Дача", "--look", " documentary, warm morning light "},
       printed("documentary, warm morning light", "не задан", "не задан", "не задан")},
      {{"style", "Дача", "--palette", "охра и синий", "--avoid", "  "},
       printed("documentary, warm morning light", "охра и синий", "не задан", "не задан")},
      {{"style", "Дача"}, printed("documentary, warm morning light", "охра и синий", "не задан", "не задан")},
      // A style equal to the built-in one counts as none, as the briefing
      // sees it.
      {{"style", "Дача", "--look", defaults.look, "--palette", defaults.palette, "--camera", defaults.camera, "--avoid",
        defaults.avoid},
       printed("не задан", "не задан", "не задан", "не задан")},
  });
  // Setting all four fields to the built-in defaults stores exactly the defaults, which the
  // command prints as unset.
  EXPECT_EQ(World::find(root, "Дача").settings.style, defaults);
}

// Each failing command exits 1, prints nothing on stdout and exactly one error line, and leaves
// the broken files untouched.
TEST_F(WorldCommandTest, FailuresPrintOnlyTheErrorAndChangeNothing) {
  const std::string broken = "{\"name\": ";
  write_file(root / "Сломан" / "мир.json", broken);
  // The JSON parser's message is passed through into the error as it stands.
  const std::string unreadable = "Error: настройка мира не читается: EOF while parsing a value at line 1 column 9\n";

  // Creates Дача first, then swaps лор.md for a directory and персонажи for a plain file, so
  // appending lore and writing a card both fail in the file system.
  steps({{{"lore", "Дача", "x"}, "дописано в лор мира «Дача»\n"}});
  fs::remove(root / "Дача" / "лор.md");
  fs::create_directory(root / "Дача" / "лор.md");
  fs::remove(root / "Дача" / "персонажи");
  write_file(root / "Дача" / "персонажи", "");

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole report, or its start when it ends with a system error
  };
  const Case cases[] = {
      {{"show", "Сломан"}, unreadable},
      {{"lore", "Сломан", "x"}, unreadable},
      {{"character", "Сломан", "Anna"}, unreadable},
      {{"style", "Сломан", "--look", "x"}, unreadable},
      {{"lore", "Дача", "x"}, "Error: файловая система: "},
      {{"character", "Дача", "Anna"}, "Error: файловая система: "},
  };
  for (const auto& c : cases) {
    auto r = world(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_THAT(r.err, StartsWith(c.err)) << testing::PrintToString(c.args);
    // Exactly one newline in stderr means the error is the only thing printed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The broken settings are not rewritten, and the failed character call made no персонажи folder.
  EXPECT_EQ(read_file(root / "Сломан" / "мир.json"), broken);
  EXPECT_FALSE(fs::exists(root / "Сломан" / "персонажи"));
}

// `world portrait` checks the world, then the key, then the hero, and only
// then starts the casting and its detached runner.
class WorldPortraitTest : public WorldCommandTest, protected testsupport::ReelServices {
 protected:
  // Adds one person, chat id 555, with the Video skill; the runner later sends its question to
  // that chat.
  WorldPortraitTest() {
    auto settings = dedivu_duze::config::Config::load(installation.state / "ambrel.json");
    settings.people.list = {{"555", "Хозяин", {dedivu_duze::people::Skill::Video}}};
    settings.save(installation.state / "ambrel.json");
  }

  void secrets(const std::string& text) const { write_file(installation.state / "secrets.env", text); }
  testsupport::Run portrait(std::vector<std::string> args) const {
    args.insert(args.begin(), {testsupport::virezov(), "world", "portrait"});
    // Unlike world, the environment goes through ReelServices::env, and the tests then read the
    // calls recorded by its fal and telegram fakes.
    return run(args, env(installation.env()));
  }
};

// The cases run in order and build on one another. The third creates the world and leaves a
// secrets file holding only a bot token. So the fourth meets an existing world with a key of just
// a space, which counts as unset.
TEST_F(WorldPortraitTest, RefusesInOrderAndStartsNothing) {
  struct Case {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"no world, no key", [] {}, {"Дача", "Anna"}, "мира «Дача» нет"},
      {"no world, a key", [this] { secrets("FAL_KEY=k-1\n"); }, {"Дача", "Anna"}, "мира «Дача» нет"},
      {"a world, no key",
       [this] {
         secrets("TELEGRAM_BOT_TOKEN=42:owner\n");
         steps({{{"lore", "Дача", "x"}, "дописано в лор мира «Дача»\n"}});
       },
       {"Дача", "Anna"},
       "ключ fal не задан"},
      {"a blank key", [this] { secrets("FAL_KEY=' '\n"); }, {"Дача", "Anna", "--about", "рыжая"}, "ключ fal не задан"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    auto r = portrait(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  // A hero without a card is refused by the casting itself.
  secrets("FAL_KEY=k-1\n");
  // With a key and a world but no card for Anna, the casting start refuses. No кастинг folder is
  // made, and neither fake sees a call.
  auto r = portrait({"Дача", "Anna"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: сценарий не годится: — героя «Anna» нет в мире")) << r.err;
  EXPECT_FALSE(fs::exists(root / "Дача" / "персонажи" / "кастинг")) << "no casting was started";
  EXPECT_EQ(fal.calls().size(), 0u);
  EXPECT_EQ(telegram.calls().size(), 0u);
}

// With a key, a token and a hero card, portrait returns at once and leaves the detached runner to
// finish the casting.
TEST_F(WorldPortraitTest, StartsTheCastingAndLeavesItsRunnerToShowThePortraits) {
  secrets("FAL_KEY=k-1\nTELEGRAM_BOT_TOKEN=42:owner\n");
  steps({{{"character", "Дача", "Anna", "--appearance", "рыжая"}, "герой «Anna» записан в мир «Дача»\n"}});

  auto r = portrait({"Дача", "Anna", "--about", "короткая стрижка"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto found = casting::все(World::find(root, "Дача"));
  ASSERT_EQ(found.size(), 1u);
  const fs::path log = found[0].first / "съёмка.log";
  EXPECT_EQ(r.out,
            "варианты портрета «Anna» уходят человеку в телеграм: он выберет портрет кнопками и утвердит лист "
            "героя. Ждать тебе нечего; снимать героя можно после того, как человек его утвердит. Ход: " +
                log.string() + "\n");
  EXPECT_EQ(r.err, "");
  // The log exists as soon as the command returns, because it is created before the runner starts.
  EXPECT_TRUE(fs::exists(log));

  // The detached runner draws three variants and asks the owner to pick one.
  ASSERT_TRUE(telegram.wait_for("sendMessage", 1, 60s));
  ASSERT_TRUE(eventually([&] { return read_file(log).ends_with("\n"); }, 60s)) << read_file(log);
  const auto album = telegram.calls("sendMediaGroup");
  ASSERT_EQ(album.size(), 1u);
  // The album's media part is a JSON array of three entries, one per variant, matching the three
  // fal posts.
  EXPECT_EQ(nlohmann::json::parse(album[0].part("media").bytes).size(), 3u);
  const auto question = telegram.calls("sendMessage").at(0).json;
  EXPECT_EQ(question.at("chat_id"), "555");
  // The choice buttons carry the casting's id after the reel: prefix.
  EXPECT_THAT(question.at("reply_markup").dump(), testing::HasSubstr("reel:" + found[0].second.id + ":"));
  EXPECT_EQ(fal.posts(), 3u);
  // The whole log is the casting's summary, read back from its folder, followed by a newline.
  EXPECT_EQ(read_file(log), casting::сводка(casting::Кастинг::прочитать(found[0].first)) + "\n");
}

}  // namespace commands_world_test
