// A shoot stepped against the fake fal queue, the fake ElevenLabs and a
// recording viewer: the plot card, the anchor stage by hand and on its own,
// what the image models are sent, how a batch numbers its variants, and a
// correction that comes while a batch is being drawn.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "fakes/viewer.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/shooting.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace shooting_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::shoot;
using namespace testsupport;
using common::json::Json;
using namespace std::chrono_literals;
using Вид = Итог::Вид;

// The shoot id appears in every expected callback ("reel:5f3a01bc:…") and in the seeds checked
// below.
const std::string kId = "5f3a01bc";
// Expected labels of the first three variant buttons, compared against what the anchor stage puts
// in its first row.
const std::string kKeycap1 = "1\xEF\xB8\x8F\xE2\x83\xA3", kKeycap2 = "2\xEF\xB8\x8F\xE2\x83\xA3",
                  kKeycap3 = "3\xEF\xB8\x8F\xE2\x83\xA3";

// The recording viewer, which also notes whether `ждём` was on disk when a
// question went out.
class Viewer : public Зритель {
 public:
  explicit Viewer(fs::path folder) : folder_(std::move(folder)) {}
  fakes::Viewer rec;
  std::vector<bool> waiting_on_disk;

  void сказать(std::string_view text) override { rec.сказать(text); }
  void спросить(std::string_view text, const Ряды& rows) override {
    // The record is read from disk at the moment of asking, so the tests can check that `ждём` was
    // saved before the question went out.
    waiting_on_disk.push_back(Ход::прочитать(folder_).ждём);
    rec.спросить(text, rows);
  }
  void картинки(std::string_view caption, const std::vector<fs::path>& pictures) override {
    rec.картинки(caption, pictures);
  }
  void клип(std::string_view caption, const fs::path& video, const Ряды& rows) override {
    rec.клип(caption, video, rows);
  }
  void ролик(std::string_view caption, const fs::path& video) override { rec.ролик(caption, video); }

 private:
  fs::path folder_;
};

// Every test shot shares this fixed action; only who, seconds, caption and place label vary.
script::Shot shot(std::vector<std::string> who, std::uint32_t seconds, std::string caption = "",
                  std::string continuity = "") {
  script::Shot s;
  s.action = "someone walks in";
  s.who = std::move(who);
  s.seconds = seconds;
  s.caption = std::move(caption);
  s.continuity = std::move(continuity);
  return s;
}

class Shooting : public VoicedReelTest {
 protected:
  Shooting() {
    fs::create_directories(folder);
    scenario.title = "Кот";
    scenario.aspect = "16:9";
  }

  // `озвучено` is set, so an anchor stage skips voicing unless a test clears it. The record is
  // aligned to the current shots, so its per-shot vectors can be indexed directly.
  Ход record(Этап stage, std::optional<Режим> mode) {
    Ход h;
    h.id = kId;
    h.название = scenario.title;
    h.режим = mode;
    h.этап = stage;
    h.озвучено = true;
    h.выровнять(scenario.shots.size());
    return h;
  }
  // A runner that starts from what lies on disk, as a new runner process does.
  Съёмка runner() {
    Ход h = Ход::прочитать(folder);
    h.выровнять(scenario.shots.size());
    // The record is read back from disk, so each runner sees only what was saved, including
    // answers written under the answer lock.
    return Съёмка(h, folder, "k-1", среда, models, viewer, scenario, world ? &*world : nullptr);
  }
  // Writes the record and then builds a runner from disk, as a fresh run would.
  Съёмка start(const Ход& h) {
    h.записать(folder);
    return runner();
  }
  std::vector<std::string> models_used() {
    std::vector<std::string> out;
    for (const auto& c : posted()) out.push_back(c.path);
    return out;
  }
  fs::path anchor(std::size_t k, std::uint64_t v) { return folder / "опоры" / fmt::format("{:02}-в{}.jpg", k + 1, v); }

  video::Models models;
  fs::path folder = dir / "data/video/Кот";
  Viewer viewer{folder};
  script::Script scenario;
  std::optional<world::World> world;
};

TEST_F(Shooting, PlotCard) {
  scenario.logline = " Кот ищет дом ";
  scenario.character = script::Character{"Anna", "a girl", "a coat"};
  scenario.characters = {{"Boris", "a man", "a hat"}};
  scenario.shots = {shot({"anna"}, 3, " Привет "), shot({}, 4)};
  std::string long_action;
  for (int i = 0; i < 200; ++i) long_action += "ж";
  scenario.shots[1].action = "  " + long_action;
  // 140 characters of a two-byte letter are 280 bytes, which is what the card must keep of the
  // 200-letter action.
  const std::string cut = long_action.substr(0, 140 * 2);

  const std::string shots = "\n1. Anna · 3 с · «Привет»\n   someone walks in\n2. без героев · 4 с\n   " + cut;
  const std::string manual =
      "\n\nВручную — пришлю по {} варианта опоры на каждый кадр, вы выбираете, согласуете оживление и принимаете "
      "каждый снятый кадр. Сам — сниму без остановок и пришлю готовый ролик.";
  const Ряды not_chosen = {
      {{"✋ Вручную: утверждаю шаги", "reel:5f3a01bc:5:m"}, {"⚡ Сам, без остановок", "reel:5f3a01bc:5:a"}},
      {{"✏ Поправить сюжет", "reel:5f3a01bc:5:f"}, {"✖ Отмена", "reel:5f3a01bc:5:x"}}};
  const Ряды chosen = {{{"▶ Дальше: опорные кадры", "reel:5f3a01bc:5:m"}},
                       {{"✏ Поправить сюжет", "reel:5f3a01bc:5:f"}, {"✖ Отмена", "reel:5f3a01bc:5:x"}}};
  struct Case {
    const char* name;
    std::optional<Режим> mode;
    unsigned variants;
    std::string logline;
    std::string text;
    Ряды rows;
  };
  // 0.96 and 0.84 differ by 0.12, which equals two shots times two more stills at 0.03. With zero
  // variants configured, the card names one and prices like Сам.
  const std::vector<Case> cases = {
      {"mode not chosen", std::nullopt, 3, " Кот ищет дом ",
       "🎬 «Кот»\nКот ищет дом\n\n2 кадров · 7 с · около 0.96 $\n" + shots + fmt::format(fmt::runtime(manual), 3),
       not_chosen},
      {"no variants names one", std::nullopt, 0, " Кот ищет дом ",
       "🎬 «Кот»\nКот ищет дом\n\n2 кадров · 7 с · около 0.84 $\n" + shots + fmt::format(fmt::runtime(manual), 1),
       not_chosen},
      {"mode chosen, empty logline", Режим::Вручную, 3, "  ",
       "🎬 «Кот»\n\n2 кадров · 7 с · около 0.96 $\n" + shots + "\n\nДальше — опорные кадры: пришлю варианты первого.",
       chosen},
      {"on its own: one variant priced", Режим::Сам, 3, "",
       "🎬 «Кот»\n\n2 кадров · 7 с · около 0.84 $\n" + shots + "\n\nДальше — опорные кадры: пришлю варианты первого.",
       chosen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models.variants = c.variants;
    scenario.logline = c.logline;
    Ход h = record(Этап::Сюжет, c.mode);
    // Starting from question 4, the card's buttons and the saved record carry 5.
    h.вопрос = 4;
    Съёмка s = start(h);
    const auto before = viewer.rec.calls().size();
    EXPECT_EQ(s.шаг().вид, Вид::Спросил);
    const auto calls = viewer.rec.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().text, c.text);
    EXPECT_EQ(calls.back().rows, c.rows);
    EXPECT_TRUE(viewer.waiting_on_disk.back());
    const Ход saved = Ход::прочитать(folder);
    EXPECT_EQ(saved.вопрос, 5u);
    EXPECT_TRUE(saved.ждём);
  }

  // A viewer that refuses: the question stays counted, nothing waits.
  Ход h = record(Этап::Сюжет, std::nullopt);
  h.вопрос = 4;
  Съёмка s = start(h);
  viewer.rec.refuse("спросить", "чат закрыт");
  EXPECT_EQ(thrown([&] { s.шаг(); }), "не доставлено: чат закрыт");
  const Ход saved = Ход::прочитать(folder);
  EXPECT_EQ(saved.вопрос, 5u);
  EXPECT_FALSE(saved.ждём);
  EXPECT_EQ(fake.posts(), 0u);
}

TEST_F(Shooting, AnchorsByHand) {
  scenario.shots = {shot({}, 3, "Раз"), shot({}, 4, "Два")};
  Ход h = record(Этап::Опоры, Режим::Вручную);
  // Voicing is left to do, so the first step voices, draws three variants and asks, all in one
  // step, since no answer interrupts it.
  h.озвучено = false;
  h.вопрос = 1;
  const Ряды rows = {
      {{kKeycap1, "reel:5f3a01bc:2:1"}, {kKeycap2, "reel:5f3a01bc:2:2"}, {kKeycap3, "reel:5f3a01bc:2:3"}},
      {{"🔄 Ещё варианты", "reel:5f3a01bc:2:r"}, {"✏ Поправить", "reel:5f3a01bc:2:f"}},
      {{"✖ Отмена", "reel:5f3a01bc:2:x"}}};
  const std::string question =
      "Кадр 1 из 2 · без героев · 3 с\n«Раз»\n\nКакую опору оживлять? Вариантов: 3. «Поправить» — скажете словами, "
      "что изменить.";
  EXPECT_EQ(вопрос_опоры(scenario, 0, 3), question);

  EXPECT_EQ(start(h).шаг().вид, Вид::Спросил);
  // The speech call count is unchanged after this step, so voicing does not repeat.
  EXPECT_EQ(speech.calls().size(), 2u);  // one line per captioned shot
  EXPECT_EQ(fake.posts(), 3u);
  auto calls = viewer.rec.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "картинки");
  EXPECT_EQ(calls[0].text, "Кадр 1 из 2: варианты опоры");
  EXPECT_EQ(calls[0].files, (std::vector<fs::path>{anchor(0, 1), anchor(0, 2), anchor(0, 3)}));
  EXPECT_EQ(calls[1].text, question);
  EXPECT_EQ(calls[1].rows, rows);
  Ход saved = Ход::прочитать(folder);
  EXPECT_TRUE(saved.озвучено);
  EXPECT_EQ(saved.пачка, 3u);
  ASSERT_EQ(saved.варианты[0].size(), 3u);
  EXPECT_EQ(saved.варианты[0][2].файл, anchor(0, 3));
  EXPECT_EQ(saved.варианты[0][2].url, fake.endpoint() + "/files/req-3.jpg");

  // "r": another batch, shown alone behind buttons 1 to 3; no voice again.
  under_answer_lock(folder, [](Ход& h) {
    h.ещё = true;
    h.ждём = false;
  });
  // The second batch is numbered 4 to 6 and alone gets buttons 1 to 3, carrying question number 3.
  EXPECT_EQ(runner().шаг().вид, Вид::Спросил);
  EXPECT_EQ(speech.calls().size(), 2u);
  EXPECT_EQ(fake.posts(), 6u);
  calls = viewer.rec.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].files, (std::vector<fs::path>{anchor(0, 4), anchor(0, 5), anchor(0, 6)}));
  EXPECT_EQ(calls[3].rows[0][0], (std::pair<std::string, std::string>{kKeycap1, "reel:5f3a01bc:3:1"}));
  EXPECT_EQ(calls[3].rows[0].size(), 3u);

  // A refused album: the batch stays saved and is shown next time, unpaid.
  under_answer_lock(folder, [](Ход& h) {
    h.ещё = true;
    h.ждём = false;
  });
  // The batch of 7 to 9 is paid and saved before the album fails, so `ещё` is already cleared. The
  // next step shows it without new posts.
  viewer.rec.refuse("картинки", "нет связи");
  EXPECT_EQ(thrown([&] { runner().шаг(); }), "не доставлено: нет связи");
  saved = Ход::прочитать(folder);
  EXPECT_EQ(saved.варианты[0].size(), 9u);
  EXPECT_FALSE(saved.ещё);
  EXPECT_FALSE(saved.ждём);
  viewer.rec.accept("картинки");
  EXPECT_EQ(runner().шаг().вид, Вид::Спросил);
  EXPECT_EQ(fake.posts(), 9u);
  EXPECT_EQ(viewer.rec.calls().back().op, "спросить");
  EXPECT_EQ(viewer.rec.calls()[viewer.rec.calls().size() - 2].files,
            (std::vector<fs::path>{anchor(0, 7), anchor(0, 8), anchor(0, 9)}));
}

// A runner that fetched its batch and ended before saving it (kill -9) has
// paid for it: the next runner draws the same numbers and takes the paid
// requests up; a saved batch lets its tickets go.
TEST_F(Shooting, ABatchFetchedButNotSavedIsNotPaidAgain) {
  scenario.shots = {shot({}, 3)};
  Ход h = record(Этап::Опоры, Режим::Вручную);
  // Calling `нарисовать` directly leaves the record untouched while the three requests are paid
  // and their tickets stay open.
  start(h).нарисовать(0, 3);  // fetched and downloaded, the record untouched
  EXPECT_EQ(fake.posts(), 3u);
  ::testing::internal::CaptureStdout();
  // The next step draws numbers 1 to 3 again; their tickets are found and the paid requests taken
  // up, so no new post is made. No ticket file remains after the save.
  EXPECT_EQ(runner().шаг().вид, Вид::Спросил);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("вариант 3: досматриваю оплаченный запрос req-3"), std::string::npos) << printed;
  EXPECT_EQ(fake.posts(), 3u);
  EXPECT_EQ(Ход::прочитать(folder).варианты[0].size(), 3u);
  for (const auto& e : fs::directory_iterator(folder / "опоры"))
    EXPECT_NE(e.path().extension(), fs::path(".запрос")) << e.path();
}

TEST_F(Shooting, AnchorsOnTheirOwn) {
  scenario.shots = {shot({}, 3), shot({}, 4)};
  Ход h = record(Этап::Опоры, Режим::Сам);
  const Картинка kept{folder / "опоры/02-в2.jpg", "https://fal.media/b.jpg"};
  // Shot 2 already holds two variants, so on its own the shoot takes the last one without drawing.
  h.варианты[1] = {{folder / "опоры/02-в1.jpg", "https://fal.media/a.jpg"}, kept};
  Съёмка s = start(h);
  EXPECT_EQ(s.шаг().вид, Вид::Дальше);  // shot 1: one variant drawn and chosen
  EXPECT_EQ(fake.posts(), 1u);
  EXPECT_EQ(s.ход().выбрано[0], (Картинка{anchor(0, 1), fake.endpoint() + "/files/req-1.jpg"}));
  EXPECT_EQ(s.ход().кадр, 1u);
  EXPECT_EQ(s.шаг().вид, Вид::Дальше);  // shot 2: the last variant, nothing drawn
  EXPECT_EQ(fake.posts(), 1u);
  EXPECT_EQ(s.ход().выбрано[1], kept);
  // The third step finds no shot left and moves the stage to animation; on its own nothing is ever
  // shown.
  EXPECT_EQ(s.шаг().вид, Вид::Дальше);
  EXPECT_EQ(Ход::прочитать(folder).этап, Этап::Оживление);
  EXPECT_TRUE(viewer.rec.calls().empty());
}

TEST_F(Shooting, WhatTheImageModelsAreSent) {
  // Fixed seed values pin the hash input format "{id}:{k}:{v}".
  EXPECT_EQ(зерно(kId, 0, 1), 970525337u);
  EXPECT_EQ(зерно(kId, 2, 4), 1143520052u);

  // No heroes, no place: text to image, no references.
  scenario.shots = {shot({}, 3), shot({}, 3)};
  Ход h = record(Этап::Опоры, Режим::Вручную);
  // A blank correction adds nothing to the prompt.
  h.поправки[1] = "   ";
  start(h).нарисовать(1, 1);
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(models_used()[0], "/" + models.text_to_image);
  EXPECT_FALSE(sent[0].contains("image_urls"));
  EXPECT_EQ(sent[0]["prompt"], "No people from the images appear in this frame. " + scenario.frame_prompt_at(1));
  // The size the 16:9 aspect is expected to give.
  EXPECT_EQ(sent[0]["image_size"], (Json{{"width", 2560}, {"height", 1440}}));
  EXPECT_EQ(sent[0]["num_images"], 1);
  EXPECT_EQ(sent[0]["seed"], зерно(kId, 1, 1));
  // Keys in alphabetical order, as the JSON writer puts them.
  EXPECT_EQ(fake.calls().front().body.find("{\"image_size\""), 0u) << fake.calls().front().body;

  // A correction is appended, trimmed.
  under_answer_lock(folder, [](Ход& h) { h.поправки[1] = " no hat "; });
  runner().нарисовать(1, 1);
  EXPECT_EQ(bodies().back()["prompt"], "No people from the images appear in this frame. " +
                                           scenario.frame_prompt_at(1) +
                                           ". Director's correction, follow it exactly: no hat");
}

TEST_F(Shooting, WorldHeroesComeWithTheirSheets) {
  world = world::World::open(dir / "data/миры", "Дача");
  for (const char* name : {"Anna", "Boris"}) {
    world->add_character({name, "someone", "clothes"});
    const std::string lower = name == std::string("Anna") ? "anna" : "boris";
    write_file(world->portrait(name).image, "jpg");
    write_file(world->portrait(name).link, "https://fal.media/" + lower + ".jpg");
    write_file(world->sheet(name).image, "jpg");
    write_file(world->sheet(name).link, "https://fal.media/" + lower + "-sheet.jpg");
  }
  scenario.character = script::Character{"Anna", "someone", "clothes"};
  scenario.characters = {{"Boris", "someone", "clothes"}};
  scenario.shots = {shot({"Anna", "Boris"}, 3)};
  start(record(Этап::Опоры, Режим::Вручную)).нарисовать(0, 1);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(models_used()[0], "/" + models.edit);
  // Each hero contributes its portrait and then its sheet, in on-screen order, and the edit model
  // is used.
  EXPECT_EQ(sent[0]["image_urls"], (Json{"https://fal.media/anna.jpg", "https://fal.media/anna-sheet.jpg",
                                         "https://fal.media/boris.jpg", "https://fal.media/boris-sheet.jpg"}));
  EXPECT_EQ(sent[0]["prompt"],
            "Image 1 is the portrait of Anna. Image 2 is the character sheet of Anna: the same person from several "
            "angles. Image 3 is the portrait of Boris. Image 4 is the character sheet of Boris: the same person from "
            "several angles. Only Anna and Boris appear in this frame, with exactly the faces, hair and clothes "
            "from their images. " +
                scenario.frame_prompt_at(0));
}

TEST_F(Shooting, ThePlaceComesFromTheShotOfTheSameLabel) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::vector<bool> chosen;  // which earlier shots have an anchor
    std::optional<std::size_t> reference;
  };
  // Each case draws shot 2. The first matches shot 0 ignoring case and blanks. The third finds no
  // "b" earlier and a labeled previous shot, so it takes nothing. The fourth finds shot 0, which
  // has no anchor. The fifth has an empty label, which never looks back.
  const std::vector<Case> cases = {
      {"same label, case and blanks aside", {"Kitchen", "street", " kitchen  "}, {true, true}, 0},
      {"no earlier label: the previous shot when it has none", {"a", "", "b"}, {true, true}, 1},
      {"no earlier label and the previous has one", {"", "a", "b"}, {true, true}, std::nullopt},
      {"the referenced shot has no anchor", {"kitchen", "x", "kitchen"}, {false, true}, std::nullopt},
      {"an empty label takes nothing", {"a", "a", ""}, {true, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario.shots.clear();
    for (const auto& label : c.labels) scenario.shots.push_back(shot({}, 3, "", label));
    Ход h = record(Этап::Опоры, Режим::Вручную);
    for (std::size_t i = 0; i < c.chosen.size(); ++i)
      if (c.chosen[i]) h.выбрано[i] = Картинка{anchor(i, 1), fmt::format("https://fal.media/{}.jpg", i)};
    const auto before = bodies().size();
    start(h).нарисовать(2, 1);
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 1);
    const Json& body = sent.back();
    if (!c.reference) {
      EXPECT_FALSE(body.contains("image_urls"));
      continue;
    }
    EXPECT_EQ(body["image_urls"], (Json{fmt::format("https://fal.media/{}.jpg", *c.reference)}));
    EXPECT_EQ(body["prompt"].get<std::string>().rfind(
                  "Image 1 is the previous shot in the same place: take only its location, light and time of day, "
                  "do not copy its people or its composition. No people from the images appear in this frame. ",
                  0),
              0u);
  }
}

TEST_F(Shooting, PortraitsOutsideAWorldAreMadeOnce) {
  scenario.character = script::Character{"Anna", "a girl", "a coat"};
  scenario.style.look = " film look ";
  scenario.shots = {shot({"Anna"}, 3), shot({"anna"}, 3)};
  Съёмка s = start(record(Этап::Опоры, Режим::Сам));
  // Three steps: shot 1 makes the portrait and one variant; shot 2 names the hero in lower case
  // and reuses the same portrait URL; the third step moves to animation.
  for (int i = 0; i < 3; ++i) s.шаг();
  EXPECT_EQ(s.ход().этап, Этап::Оживление);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);  // the portrait, then one variant per shot
  EXPECT_EQ(sent[0]["prompt"],
            "Portrait of Anna: a girl, wearing a coat. Front view, head and shoulders, neutral grey background, soft "
            "even light, photorealistic. film look");
  EXPECT_EQ(sent[0]["image_size"], (Json{{"width", 1536}, {"height", 2048}}));
  const std::string portrait = fake.endpoint() + "/files/req-1.jpg";
  EXPECT_EQ(common::files::read(folder / "герои/Anna.ссылка"), portrait);
  EXPECT_TRUE(fs::is_regular_file(folder / "герои/Anna.jpg"));
  for (int i : {1, 2}) EXPECT_EQ(sent[i]["image_urls"], (Json{portrait})) << i;

  // The next batch of a shot finds it too.
  s.нарисовать(0, 1);
  EXPECT_EQ(fake.posts(), 4u);
}

// A hero of sixty four-byte characters: the portrait's ticket, picture and
// link fit their file names, cut between characters only as far as the
// longest of them needs; a name that fits keeps its whole slug.
TEST_F(Shooting, PortraitsOfLongNamesFitTheirFileNames) {
  auto times = [](std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // 255 bytes less the 13 bytes of ".запрос" and the longest temporary suffix. At four bytes per
  // emoji the stem keeps room / 4 of them, while 60 two-byte letters (120 bytes) fit whole.
  const std::size_t room = 255 - std::string_view(".запрос").size() - common::files::kTemporarySuffixMax;
  const std::string emoji = times("😀", 60), cyrillic = times("ж", 60);
  scenario.character = script::Character{emoji, "a girl", "a coat"};
  scenario.characters = {{cyrillic, "a boy", "a hat"}};
  scenario.shots = {shot({emoji, cyrillic}, 3)};
  start(record(Этап::Опоры, Режим::Вручную)).нарисовать(0, 1);
  ASSERT_EQ(fake.posts(), 3u);  // two portraits, then the variant
  for (const auto& [name, stem] : {std::pair{emoji, times("😀", room / 4)}, std::pair{cyrillic, cyrillic}}) {
    EXPECT_TRUE(fs::is_regular_file(folder / "герои" / (stem + ".jpg"))) << name;
    EXPECT_FALSE(common::files::read(folder / "герои" / (stem + ".ссылка")).empty()) << name;
  }
}

TEST_F(Shooting, AFailedVariantIsSkippedAndNeverWrittenOver) {
  scenario.shots = {shot({}, 3)};
  // Variant 2's result is rejected, so only 1 and 3 come out and one line is printed for 2.
  fake.result("req-2", {{200, R"({"detail":"blocked"})"}});
  Ход h = record(Этап::Опоры, Режим::Вручную);
  Съёмка s = start(h);
  ::testing::internal::CaptureStdout();
  auto drawn = s.нарисовать(0, 3);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].файл, anchor(0, 1));
  EXPECT_EQ(drawn[1].файл, anchor(0, 3));
  EXPECT_EQ(printed, "кадр 1: вариант 2 не вышел: fal ответил 200: \"blocked\"\n");

  // With 1 and 3 kept, the next batch starts at 4 rather than reusing 2, and the kept picture 3 is
  // not touched.
  under_answer_lock(folder, [&](Ход& h) { h.варианты[0] = drawn; });
  write_file(anchor(0, 3), "kept");
  auto next = runner().нарисовать(0, 3);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].файл, anchor(0, 4));
  EXPECT_EQ(next[2].файл, anchor(0, 6));
  EXPECT_EQ(common::files::read(anchor(0, 3)), "kept");

  // Nothing came out: the first failure.
  under_answer_lock(folder, [&](Ход& h) { h.варианты[0].insert(h.варианты[0].end(), next.begin(), next.end()); });
  // Both submissions of a two-variant batch fail, so nothing comes out and the first failure is
  // thrown.
  fake.submission({500, "down"});
  fake.submission({500, "down"});
  EXPECT_THROW(runner().нарисовать(0, 2), video::Error);
}

// A still paid for whose download failed while the rest of its batch came
// keeps its ticket under a number below the next batch's: the next batch
// takes it up unpaid and shows it with its own. After a correction the old
// request is no longer the one asked for: it is neither shown nor paid again.
TEST_F(Shooting, AStillWhoseDownloadFailedIsTakenUpByTheNextBatch) {
  scenario.shots = {shot({}, 3)};
  const std::string late = fake.endpoint() + "/files/late.png";  // not there yet
  // Variant 2's result points to a file not yet served, so its download fails after it was paid,
  // and its ticket stays.
  fake.result("req-2", {{200, R"({"images":[{"url":")" + late + R"("}]})"}});
  start(record(Этап::Опоры, Режим::Вручную));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(runner().шаг().вид, Вид::Спросил);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("кадр 1: вариант 2 не вышел: сеть: "), std::string::npos) << printed;
  EXPECT_EQ(viewer.rec.calls().at(0).files, (std::vector<fs::path>{anchor(0, 1), anchor(0, 3)}));
  EXPECT_TRUE(fs::exists(folder / "опоры/01-в2.запрос"));

  fake.file("late.png", fakes::FalQueue::jpeg());
  under_answer_lock(folder, [](Ход& h) {
    h.ещё = true;
    h.ждём = false;
  });
  ::testing::internal::CaptureStdout();
  // Kept variants are 1 and 3, so the new batch is 4 to 6. Ticket 2 lies below that range and is
  // taken up unpaid: six posts in all, posts 4 to 6 seeded for 4 to 6, and four pictures shown
  // with 2 first.
  EXPECT_EQ(runner().шаг().вид, Вид::Спросил);
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "опора кадра 1 ролика «Кот», вариант 2: досматриваю оплаченный запрос req-2\n");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 6u);
  for (std::uint64_t v = 4; v <= 6; ++v) EXPECT_EQ(sent[v - 1]["seed"], зерно(kId, 0, v)) << v;
  auto calls = viewer.rec.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].files, (std::vector<fs::path>{anchor(0, 2), anchor(0, 4), anchor(0, 5), anchor(0, 6)}));
  EXPECT_EQ(calls[3].rows[0].size(), 4u);
  EXPECT_EQ(read_file(anchor(0, 2)), fakes::FalQueue::jpeg());
  Ход saved = Ход::прочитать(folder);
  EXPECT_EQ(saved.пачка, 4u);
  ASSERT_EQ(saved.варианты[0].size(), 6u);
  // Saved order is 1, 3, then this batch sorted: 2, 4, 5, 6, so variant 2 sits at index 2.
  EXPECT_EQ(saved.варианты[0][2], (Картинка{anchor(0, 2), late}));
  EXPECT_FALSE(fs::exists(folder / "опоры/01-в2.запрос"));

  // Variant 8 fails the same way, then the owner corrects the shot.
  fake.result("req-8", {{200, R"({"images":[{"url":")" + fake.endpoint() + R"(/files/late8.png"}]})"}});
  under_answer_lock(folder, [](Ход& h) {
    h.ещё = true;
    h.ждём = false;
  });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(runner().шаг().вид, Вид::Спросил);
  ::testing::internal::GetCapturedStdout();
  // The third batch is 7 to 9; variant 8's download fails the same way, so only 7 and 9 are shown.
  EXPECT_EQ(viewer.rec.calls().at(4).files, (std::vector<fs::path>{anchor(0, 7), anchor(0, 9)}));
  fake.file("late8.png", fakes::FalQueue::jpeg());
  under_answer_lock(folder, [](Ход& h) {
    h.поправки[0] = "no hat";
    h.ещё = true;
    h.ждём = false;
  });
  ::testing::internal::CaptureStdout();
  // The correction changes the prompt, so ticket 8 no longer matches and is neither taken up nor
  // shown. The batch is 10 to 12 after the highest kept number 9.
  EXPECT_EQ(runner().шаг().вид, Вид::Спросил);
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  sent = bodies();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(viewer.rec.calls().at(6).files, (std::vector<fs::path>{anchor(0, 10), anchor(0, 11), anchor(0, 12)}));
  EXPECT_FALSE(fs::exists(anchor(0, 8)));
}

TEST_F(Shooting, ACorrectionWhileDrawingLeadsToACorrectedBatch) {
  scenario.shots = {shot({}, 3)};
  Съёмка s = start(record(Этап::Опоры, Режим::Вручную));
  fake.shut();
  // The held queue keeps the first request waiting while the answer writes a correction under the
  // lock.
  auto step = std::async(std::launch::async, [&] { return s.шаг(); });
  ASSERT_TRUE(fake.arrived(1));
  under_answer_lock(folder, [](Ход& h) {
    h.поправки[0] = "no hat";
    h.ещё = true;
    h.ждём = false;
  });
  fake.open();
  // The step's save takes the answer, so it asks nothing and reports Дальше; the batch is saved
  // and `ещё` stays set.
  EXPECT_EQ(step.get().вид, Вид::Дальше);
  EXPECT_TRUE(viewer.rec.calls().empty());
  Ход saved = Ход::прочитать(folder);
  EXPECT_EQ(saved.поправки[0], "no hat");
  EXPECT_TRUE(saved.ещё);
  EXPECT_EQ(saved.варианты[0].size(), 3u);

  // The next step draws 4 to 6 with the correction in each prompt.
  EXPECT_EQ(s.шаг().вид, Вид::Спросил);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) {
    const std::string prompt = sent[i]["prompt"];
    EXPECT_NE(prompt.find("Director's correction, follow it exactly: no hat"), std::string::npos) << prompt;
  }
  EXPECT_EQ(viewer.rec.calls()[0].files, (std::vector<fs::path>{anchor(0, 4), anchor(0, 5), anchor(0, 6)}));
}

TEST_F(Shooting, FinishedWaitingAndCancelled) {
  scenario.shots = {shot({}, 3)};
  EXPECT_EQ(thrown([&] { start(record(Этап::Готово, Режим::Сам)).шаг(); }),
            "ролик «Кот» уже снят: " + (folder / "ролик.mp4").string());
  EXPECT_EQ(start(record(Этап::Отменён, Режим::Сам)).шаг().вид, Вид::Отменён);

  Ход waiting = record(Этап::Сюжет, std::nullopt);
  waiting.ждём = true;
  waiting.вопрос = 7;
  Съёмка s = start(waiting);
  const std::string before = common::files::read(folder / "ход.json");
  EXPECT_EQ(s.шаг().вид, Вид::Спросил);
  // A waiting record is left byte for byte as it was, and nothing is sent.
  EXPECT_EQ(common::files::read(folder / "ход.json"), before);
  EXPECT_TRUE(viewer.rec.calls().empty());
}

}  // namespace shooting_test
