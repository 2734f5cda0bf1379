// The shoot state on disk: the exact bytes of `ход.json`, what its reader
// takes and refuses, the alignment of the per-shot lists, the cost estimate,
// and the save that keeps what answers wrote while a runner worked.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/test_clock.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace shoot_state_test {

using namespace zizada_vazuvora;
using namespace zizada_vazuvora::shoot;
using namespace std::chrono_literals;
using testsupport::thrown;
using testsupport::write_file;
namespace fs = std::filesystem;

// The file lies under /v/Дача/опоры and the URL ends with the same name, so two calls with one
// name compare equal.
Картинка pic(const std::string& name) { return {fs::path("/v/Дача") / "опоры" / name, "https://fal.media/" + name}; }

// Every field is off its default, each per-shot list has two shots, and one entry of each optional
// list is empty. вопрос is the largest u32, and the title and correction hold « » and quotes to
// exercise escaping.
Ход full() {
  Ход h;
  h.id = "5f3a01bc";
  h.название = "Кот и «дача»";
  h.мир = "Дача";
  h.режим = Режим::Вручную;
  h.этап = Этап::Приёмка;
  h.кадр = 2;
  h.варианты = {{pic("01-в1.jpg"), pic("01-в2.jpg")}, {}};
  h.пачка = 2;
  h.выбрано = {pic("01-в2.jpg"), std::nullopt};
  h.поправки = {"", "светлее \"фон\""};
  h.ещё = true;
  h.дубли = {fs::path("/v/Дача/дубли/01.mp4"), std::nullopt};
  h.принято = {true, false};
  h.оживить = true;
  h.озвучено = true;
  h.вопрос = 4294967295u;
  h.ждём = true;
  h.начато = 1765800000;
  return h;
}

// The bytes записать must produce for full(). Keys appear in declared order with two-space indent
// and non-ASCII text as is. Inner quotes are escaped, the empty choice and take are null, and
// there is no line feed after the closing brace.
constexpr const char* kFull = R"({
  "id": "5f3a01bc",
  "название": "Кот и «дача»",
  "мир": "Дача",
  "режим": "Вручную",
  "этап": "Приёмка",
  "кадр": 2,
  "варианты": [
    [
      {
        "файл": "/v/Дача/опоры/01-в1.jpg",
        "url": "https://fal.media/01-в1.jpg"
      },
      {
        "файл": "/v/Дача/опоры/01-в2.jpg",
        "url": "https://fal.media/01-в2.jpg"
      }
    ],
    []
  ],
  "пачка": 2,
  "выбрано": [
    {
      "файл": "/v/Дача/опоры/01-в2.jpg",
      "url": "https://fal.media/01-в2.jpg"
    },
    null
  ],
  "поправки": [
    "",
    "светлее \"фон\""
  ],
  "ещё": true,
  "дубли": [
    "/v/Дача/дубли/01.mp4",
    null
  ],
  "принято": [
    true,
    false
  ],
  "оживить": true,
  "озвучено": true,
  "вопрос": 4294967295,
  "ждём": true,
  "начато": 1765800000
})";

// A record of defaults but for its id, title and stage, as written.
constexpr const char* kBare = R"({
  "id": "a",
  "название": "Б",
  "мир": null,
  "режим": null,
  "этап": "Сюжет",
  "кадр": 0,
  "варианты": [],
  "пачка": 0,
  "выбрано": [],
  "поправки": [],
  "ещё": false,
  "дубли": [],
  "принято": [],
  "оживить": false,
  "озвучено": false,
  "вопрос": 0,
  "ждём": false,
  "начато": 0
})";

// Each test gets a fresh temporary directory with the shoot folder already made, because записать
// creates none.
class State : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path shoot = dir / "ролик";
  State() { fs::create_directory(shoot); }
  // Reads the raw bytes without the record reader, so checks see exactly what was written.
  std::string stored() { return common::files::read(shoot / "ход.json"); }
};

TEST_F(State, GoldenRecordRoundTripsByteForByte) {
  full().записать(shoot);
  EXPECT_EQ(stored(), kFull);
  EXPECT_EQ(Ход::прочитать(shoot), full());
  // The temporary is renamed over ход.json, so none is left after a successful write.
  EXPECT_FALSE(fs::exists(shoot / "ход.json.часть"));
  // What the reader gives back writes the same bytes.
  Ход::прочитать(shoot).записать(shoot);
  EXPECT_EQ(stored(), kFull);
}

// Each case writes raw text as ход.json. A failing case must give exactly its message, and a
// readable one is read, written again and compared with its canonical text.
TEST_F(State, ReaderTable) {
  const std::string bad = "ход съёмки не читается: ";
  struct Case {
    const char* name;
    std::string text;
    std::string error;         // empty: the text reads
    std::string written = {};  // what the record writes back, when it reads
  };
  // The last lines of kBare. They are replaced below to build the expected text with начато set to
  // -5.
  const std::string bare_end = R"("ждём": false,
  "начато": 0
})";
  // Every readable case except the negative start must come back exactly as kBare. This shows that
  // absent keys, a null mode and unknown keys all end as defaults.
  const std::vector<Case> cases = {
      {"only the required keys", R"({"id": "a", "название": "Б", "этап": "Сюжет"})", "", kBare},
      {"null and absent mode alike", R"({"id": "a", "название": "Б", "режим": null, "этап": "Сюжет"})", "", kBare},
      {"unknown key dropped", R"({"id": "a", "x": {"y": [1, null]}, "название": "Б", "этап": "Сюжет"})", "", kBare},
      {"negative start", R"({"id": "a", "название": "Б", "этап": "Сюжет", "начато": -5})", "",
       std::string(kBare).replace(std::string(kBare).find(bare_end), bare_end.size(), R"("ждём": false,
  "начато": -5
})")},
      {"no stage", R"({"id": "a", "название": "Б"})", bad + "missing field `этап` at line 1 column 37"},
      {"first missing in declared order", R"({"этап": "Сюжет"})", bad + "missing field `id` at line 1 column 26"},
      {"stage in lower case", R"({"id": "a", "название": "Б", "этап": "сюжет"})",
       bad + "unknown variant `сюжет`, expected one of `Сюжет`, `Опоры`, `Оживление`, `Приёмка`, `Монтаж`, `Готово`, "
             "`Отменён` at line 1 column 62"},
      {"key twice", R"({"id": "a", "id": "b", "название": "Б", "этап": "Сюжет"})",
       bad + "duplicate field `id` at line 1 column 16"},
      {"question past 32 bits", R"({"id": "a", "название": "Б", "этап": "Сюжет", "вопрос": 4294967296})",
       bad + "invalid value: integer `4294967296`, expected u32 at line 1 column 90"},
      {"null counter", R"({"id": "a", "название": "Б", "этап": "Сюжет", "кадр": null})",
       bad + "invalid type: null, expected u64 at line 1 column 80"},
      {"null correction", R"({"id": "a", "название": "Б", "этап": "Сюжет", "поправки": [null]})",
       bad + "invalid type: null, expected a string at line 1 column 89"},
      {"picture without its url", R"({"id": "a", "название": "Б", "этап": "Сюжет", "выбрано": [{"файл": "x"}]})",
       bad + "missing field `url` at line 1 column 100"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"id": "a", "название": "Б", "этап": "Сюжет"})",
       bad + "expected value at line 1 column 1"},
      {"trailing text", R"({"id": "a", "название": "Б", "этап": "Сюжет"} x)",
       bad + "trailing characters at line 1 column 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the one file, each overwriting the last.
    write_file(shoot / "ход.json", c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(thrown([&] { Ход::прочитать(shoot); }), c.error);
      continue;
    }
    Ход::прочитать(shoot).записать(shoot);
    EXPECT_EQ(stored(), c.written);
  }
}

// A missing ход.json is a filesystem fault (Io), not an unreadable record (Other).
TEST_F(State, FileFaultsAreFileSystemErrors) {
  try {
    Ход::прочитать(shoot);
    FAIL() << "a missing file read";
  } catch (const video::Error& e) {
    EXPECT_EQ(e.kind(), video::Error::Kind::Io);
    EXPECT_EQ(std::string(e.what()).rfind("файловая система: ", 0), 0u) << e.what();
  }
  // The parent "нет" does not exist either. The check below proves the failed write created
  // neither folder.
  const fs::path missing = dir / "нет" / "ролик";
  try {
    full().записать(missing);
    FAIL() << "wrote into a missing folder";
  } catch (const video::Error& e) {
    EXPECT_EQ(e.kind(), video::Error::Kind::Io);
  }
  EXPECT_FALSE(fs::exists(dir / "нет"));
}

TEST(Align, ListsGrowAndShrinkToTheShots) {
  Ход five = full();
  five.варианты.assign(5, {pic("a")});
  five.выбрано.assign(5, pic("b"));
  five.поправки.assign(5, "c");
  five.дубли.assign(5, fs::path("d"));
  five.принято.assign(5, true);
  Ход three = five;
  // Shrinking from five to three keeps the first three entries of each list and leaves the rest of
  // the record alone.
  three.выровнять(3);
  Ход want = five;
  want.варианты.resize(3);
  want.выбрано.resize(3);
  want.поправки.resize(3);
  want.дубли.resize(3);
  want.принято.resize(3);
  EXPECT_EQ(three, want);

  Ход one = full();
  one.варианты = {{pic("a")}};
  one.выбрано = {pic("b")};
  one.поправки = {"c"};
  one.дубли = {fs::path("d")};
  one.принято = {true};
  // Growing from one to three appends defaults: empty variants, no choice, "" and false.
  one.выровнять(3);
  EXPECT_EQ(one.варианты, (std::vector<std::vector<Картинка>>{{pic("a")}, {}, {}}));
  EXPECT_EQ(one.выбрано, (std::vector<std::optional<Картинка>>{pic("b"), std::nullopt, std::nullopt}));
  EXPECT_EQ(one.поправки, (std::vector<std::string>{"c", "", ""}));
  EXPECT_EQ(one.дубли, (std::vector<std::optional<fs::path>>{fs::path("d"), std::nullopt, std::nullopt}));
  EXPECT_EQ(one.принято, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(one.id, full().id);
  EXPECT_EQ(one.вопрос, full().вопрос);

  // Zero shots empties all five lists.
  one.выровнять(0);
  EXPECT_TRUE(one.варианты.empty() && one.выбрано.empty() && one.поправки.empty() && one.дубли.empty() &&
              one.принято.empty());
}

TEST(Estimate, PricesFollowTheModel) {
  script::Script four;
  // These four shots total 15 seconds.
  for (std::uint32_t s : {3u, 5u, 4u, 3u}) four.shots.push_back(script::Shot{.seconds = s});
  script::Script one_shot;
  one_shot.shots.push_back(script::Shot{.seconds = 10});
  struct Case {
    const char* name;
    const script::Script* scenario;
    std::string model;
    unsigned variants;
    bool one;
    std::uint64_t calls;
    double dollars;
  };
  const std::string kling = video::Models{}.image_to_video;
  // One variant: 4 stills (0.12) + 1.68 = 1.80 dollars and 8 calls. Seedance mini for 10 s: 3.024
  // + 0.03 = 3.054. Fast: 2.419 + 0.03 = 2.449. Veo: 1.0 + 0.03 = 1.03. Default: 1.12 + 0.03 =
  // 1.15. Capital Seedance misses the search and costs the default.
  const std::vector<Case> cases = {
      {"three variants", &four, kling, 3, false, 16, 2.04},
      {"one variant", &four, kling, 3, true, 8, 1.80},
      {"no variants counts as one", &four, kling, 0, false, 8, 1.80},
      {"seedance mini", &one_shot, "bytedance/seedance-2.0/mini/image-to-video", 1, false, 2, 3.054},
      {"seedance fast", &one_shot, "fal-ai/bytedance/seedance/v1/pro/fast/image-to-video", 1, false, 2, 2.449},
      {"veo fast is veo", &one_shot, "fal-ai/veo3.1/fast/image-to-video", 1, false, 2, 1.03},
      {"default model", &one_shot, kling, 1, false, 2, 1.15},
      {"capital Seedance", &one_shot, "fal-ai/Seedance/fast", 1, false, 2, 1.15},
      {"no shots", nullptr, kling, 3, false, 0, 0},
  };
  const script::Script none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video::Models m;
    m.image_to_video = c.model;
    m.variants = c.variants;
    // Cases without a scenario use the empty script none, which gives zero calls and zero dollars.
    const Смета got = оценка(c.scenario ? *c.scenario : none, m, c.one);
    EXPECT_EQ(got.вызовов, c.calls);
    EXPECT_NEAR(got.долларов, c.dollars, 1e-9);
  }
}

// The save of a runner that read `base`, worked on its own copy, and meanwhile
// found `stored` written by an answer.
TEST_F(State, MergingSaveKeepsWhatAnswersWrote) {
  struct Case {
    const char* name;
    std::function<void(Ход&)> base;    // the record as the runner read it
    std::function<void(Ход&)> runner;  // what the runner did to it
    std::function<void(Ход&)> answer;  // what an answer did to the stored one
    std::function<void(Ход&)> want;    // the runner's record, then this
    bool foreign;
  };
  // foreign is true only when a stored value unlike base replaces a different own value. The same
  // change made on both sides gives false. Here ещё went false to true in the answer, so the
  // stored true is kept. The drawn variants are taken because the stored entry still equals base.
  const std::vector<Case> cases = {
      {"a correction while drawing", [](Ход& h) { h.этап = Этап::Опоры; },
       [](Ход& h) {
         h.варианты[0] = {pic("01-в1.jpg"), pic("01-в2.jpg"), pic("01-в3.jpg")};
         h.пачка = 3;
         h.ещё = false;
       },
       [](Ход& h) {
         h.поправки[0] = "без шляпы";
         h.ещё = true;
       },
       [](Ход& h) {
         h.поправки[0] = "без шляпы";
         h.ещё = true;
       },
       true},
      {"an acceptance before a refused clip",
       [](Ход& h) {
         h.этап = Этап::Приёмка;
         h.вопрос = 7;
         h.ждём = true;
       },
       [](Ход& h) {
         h.вопрос = 8;
         h.ждём = false;
       },
       [](Ход& h) {
         // Entry 0 of принято differs from base, so it is kept. ждём also differs from base, but
         // matches the runner's false. вопрос is unchanged by the answer, so the runner's 8 stays.
         h.принято[0] = true;
         h.ждём = false;
       },
       [](Ход& h) { h.принято[0] = true; }, true},
      {"a cancel in a question's window", [](Ход& h) { h.ждём = true; },
       [](Ход& h) {
         h.вопрос = 4;
         h.ждём = false;
       },
       [](Ход& h) {
         // The base stage is the default Сюжет, and the answer's Отменён differs from it, so the
         // cancel wins over the runner's stage.
         h.этап = Этап::Отменён;
         h.ждём = false;
       },
       [](Ход& h) { h.этап = Этап::Отменён; }, true},
      {"a re-shoot beside a new take: the entries merge one by one",
       [](Ход& h) {
         h.этап = Этап::Оживление;
         h.дубли[0] = fs::path("дубли/01.mp4");
       },
       [](Ход& h) { h.дубли[1] = fs::path("дубли/02.mp4"); },
       [](Ход& h) {
         // Entries merge separately. Entry 0 was reset on disk and keeps that reset, while entry
         // 1, unchanged on disk, takes the runner's new take.
         h.дубли[0].reset();
         h.оживить = true;
       },
       [](Ход& h) {
         h.дубли[0].reset();
         h.оживить = true;
       },
       true},
      {"the same change on both sides takes nothing", [](Ход&) {}, [](Ход& h) { h.ждём = true; },
       [](Ход& h) { h.ждём = true; }, [](Ход&) {}, false},
      {"no answer in between", [](Ход&) {},
       [](Ход& h) {
         // Nothing on disk differs from base, so all of the runner's changes go through and the
         // save reports false.
         h.кадр = 1;
         h.выбрано[0] = pic("01-в3.jpg");
       },
       [](Ход&) {}, [](Ход&) {}, false},
  };
  common::Clock& clock = common::Clock::system();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ход base;
    base.id = "5f3a01bc";
    base.название = "Кот";
    base.режим = Режим::Вручную;
    // Two shots, so indices 0 and 1 exist in every per-shot list for all cases.
    base.выровнять(2);
    c.base(base);
    Ход runner = base;
    c.runner(runner);
    Ход answered = base;
    c.answer(answered);
    // The answer's record is what is on disk when the save starts, while base stands for the
    // runner's earlier read.
    answered.записать(shoot);
    Ход want = runner;
    c.want(want);

    // These are copies, because сохранить overwrites both with what it wrote.
    Ход own = runner, own_base = base;
    EXPECT_EQ(сохранить(shoot, own, own_base, clock), c.foreign);
    EXPECT_EQ(stored(), текст(want));
    EXPECT_EQ(own, want);
    EXPECT_EQ(own_base, want);
  }
}

TEST_F(State, SaveWaitsForTheAnswerLock) {
  Ход base;
  base.id = "5f3a01bc";
  base.название = "Кот";
  base.записать(shoot);
  testsupport::TestClock clock;

  // Held for a while, then let go: the save goes through.
  auto held = std::make_unique<common::files::Lock>(shoot / ".ответ");
  Ход own = base, own_base = base;
  own.кадр = 1;
  // The save runs on another thread because it blocks while the lock is held. This thread advances
  // the test clock through its pauses.
  auto saving = std::async(std::launch::async, [&] { return сохранить(shoot, own, own_base, clock); });
  ASSERT_TRUE(clock.pass(500ms));
  ASSERT_TRUE(clock.pass(500ms));
  // Let go while the save waits in its third pause.
  ASSERT_TRUE(clock.sleeping(500ms));
  held.reset();
  ASSERT_TRUE(clock.pass(500ms));
  // The disk still equals base, so no foreign change is reported and кадр 1 is written.
  EXPECT_FALSE(saving.get());
  EXPECT_EQ(Ход::прочитать(shoot).кадр, 1u);

  // Held past the limit: Busy, and the file is left as it was.
  held = std::make_unique<common::files::Lock>(shoot / ".ответ");
  own.кадр = 2;
  auto refused = std::async(std::launch::async, [&] {
    try {
      сохранить(shoot, own, own_base, clock);
    } catch (const video::Error& e) {
      return e.kind();
    }
    return video::Error::Kind::Other;
  });
  // Twenty pauses of 500 ms take the save past its wait limit, where it gives up with Busy.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(clock.pass(500ms)) << i;
  EXPECT_EQ(refused.get(), video::Error::Kind::Busy);
  // A save refused as Busy writes nothing, so кадр 2 never reaches the disk.
  EXPECT_EQ(Ход::прочитать(shoot).кадр, 1u);
}

}  // namespace shoot_state_test
