// The casting record on disk, its listings, its status line and the test that
// tells a casting's button data from a shoot's.
#include "zizada_vazuvora/casting/casting.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "support/testsupport.hpp"
#include "support/thrown.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace casting_test {

using namespace zizada_vazuvora::casting;
using zizada_vazuvora::video::Error;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::thrown;
using testsupport::write_file;

Кастинг sample() {
  Кастинг к;
  к.id = "h1a2b3c4";
  к.мир = "Сказки";
  к.герой = "Mila";
  к.about = "рыжая, с веснушками";
  к.шаг = Шаг::Лист;
  к.варианты = {{"/d/портрет-1.jpg", "https://v3.fal.media/a.jpg"}, {"/d/портрет-3.jpg", "https://v3.fal.media/b.jpg"}};
  к.пачка = 2;
  к.листы = {{"/d/лист-1.jpg", "https://v3.fal.media/c.jpg"}};
  к.поправка = "older, grey hair";
  к.ещё = true;
  к.вопрос = 4294967295u;
  к.ждём = true;
  к.начато = -5;
  return к;
}

constexpr std::string_view kGolden = R"({
  "id": "h1a2b3c4",
  "мир": "Сказки",
  "герой": "Mila",
  "about": "рыжая, с веснушками",
  "шаг": "Лист",
  "варианты": [
    {
      "файл": "/d/портрет-1.jpg",
      "url": "https://v3.fal.media/a.jpg"
    },
    {
      "файл": "/d/портрет-3.jpg",
      "url": "https://v3.fal.media/b.jpg"
    }
  ],
  "пачка": 2,
  "выбран": null,
  "листы": [
    {
      "файл": "/d/лист-1.jpg",
      "url": "https://v3.fal.media/c.jpg"
    }
  ],
  "поправка": "older, grey hair",
  "ещё": true,
  "вопрос": 4294967295,
  "ждём": true,
  "начато": -5
})";

// The record is written, matched byte for byte against kGolden and read back equal; then a choice
// and a new step are written over it, which checks that a set `выбран` becomes a nested object two
// levels deep, followed by a comma.
TEST(Casting, RecordRoundTripsThroughItsFile) {
  TempDir dir;
  auto к = sample();
  к.записать(dir.path());
  EXPECT_EQ(read_file(dir / "кастинг.json"), kGolden);
  EXPECT_EQ(Кастинг::прочитать(dir.path()), к);

  // Copies the second variant, so the expected object below carries портрет-3.jpg and b.jpg.
  к.выбран = к.варианты[1];
  к.шаг = Шаг::Утверждён;
  к.записать(dir.path());
  const std::string text = read_file(dir / "кастинг.json");
  EXPECT_THAT(text, HasSubstr("\"шаг\": \"Утверждён\""));
  EXPECT_THAT(
      text,
      HasSubstr(
          "\"выбран\": {\n    \"файл\": \"/d/портрет-3.jpg\",\n    \"url\": \"https://v3.fal.media/b.jpg\"\n  },"));
  // Equality after a re-read shows that the nested choice and the Cyrillic step name both survive
  // a round trip.
  EXPECT_EQ(Кастинг::прочитать(dir.path()), к);
  // Written through its fixed temporary, which the rename took away.
  EXPECT_FALSE(fs::exists(dir / "кастинг.json.часть"));
}

// A folder occupying кастинг.json.часть makes the temporary impossible to create, so the write
// fails before it touches кастинг.json.
TEST(Casting, WriteThatFailsKeepsTheOldRecord) {
  TempDir dir;
  auto к = sample();
  к.записать(dir.path());
  // A folder in the temporary's place: the write cannot begin.
  fs::create_directory(dir / "кастинг.json.часть");
  // If this change reached disk, the file would no longer match kGolden at the end.
  к.герой = "Другой";
  try {
    к.записать(dir.path());
    FAIL() << "written through a folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    EXPECT_THAT(e.what(), StartsWith("файловая система: "));
  }
  // The record is only replaced through the temporary, so a write that cannot create the temporary
  // leaves the previous bytes in place.
  EXPECT_EQ(read_file(dir / "кастинг.json"), kGolden);
}

// A table of record texts, each read from its own folder: accepted texts must equal `minimal`, and
// refused ones must throw an Other-kind error whose text starts with the case's message.
TEST(Casting, Reading) {
  // Only id, мир, герой and шаг are given; every other field keeps its default, which is what an
  // accepted text without those keys must read as.
  Кастинг minimal;
  minimal.id = "h0000001";
  minimal.мир = "М";
  minimal.герой = "Г";
  minimal.шаг = Шаг::Отменён;
  const std::string base = R"("id": "h0000001", "мир": "М", "герой": "Г")";
  struct Case {
    std::string text;
    std::optional<Кастинг> want;  // none: refused with a message that begins `error`
    std::string error;
  };
  // By these cases: unknown keys are ignored even when nested, an explicit null choice reads as
  // none, `шаг` and `id` are required, step names match case-sensitively, a repeated key is
  // refused, вопрос above 4294967295 is refused, `листы` cannot be null, a choice needs its `url`,
  // and a leading UTF-8 byte order mark or trailing text is refused.
  const Case cases[] = {
      {"{" + base + R"(, "шаг": "Отменён"})", minimal, ""},
      {"{" + base + R"(, "шаг": "Отменён", "выбран": null, "лишнее": {"x": [1, {"y": 2}]}})", minimal, ""},
      {"{" + base + "}", std::nullopt, "ход кастинга не читается: missing field `шаг` at line 1 column"},
      {R"({"шаг": "Портрет"})", std::nullopt, "ход кастинга не читается: missing field `id`"},
      {"{" + base + R"(, "шаг": "отменён"})", std::nullopt, "ход кастинга не читается: unknown variant `отменён`"},
      {"{" + base + R"(, "шаг": "Отменён", "ждём": true, "ждём": false})", std::nullopt,
       "ход кастинга не читается: duplicate field `ждём`"},
      {"{" + base + R"(, "шаг": "Отменён", "вопрос": 4294967296})", std::nullopt,
       "ход кастинга не читается: invalid value"},
      {"{" + base + R"(, "шаг": "Отменён", "листы": null})", std::nullopt,
       "ход кастинга не читается: invalid type: null"},
      {"{" + base + R"(, "шаг": "Отменён", "выбран": {"файл": "/a"}})", std::nullopt,
       "ход кастинга не читается: missing field `url`"},
      {"\xEF\xBB\xBF{" + base + R"(, "шаг": "Отменён"})", std::nullopt, "ход кастинга не читается: expected value"},
      {"{" + base + R"(, "шаг": "Отменён"} x)", std::nullopt, "ход кастинга не читается: trailing characters"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "кастинг.json", c.text);
    if (c.want) {
      // Streaming the text into each failure message shows which case broke.
      EXPECT_EQ(Кастинг::прочитать(dir.path()), *c.want) << c.text;
      continue;
    }
    try {
      Кастинг::прочитать(dir.path());
      ADD_FAILURE() << "read: " << c.text;
    } catch (const Error& e) {
      // Malformed text is Other; only the missing file below is Io, so the two are told apart by
      // kind.
      EXPECT_EQ(e.kind(), Error::Kind::Other) << c.text;
      EXPECT_THAT(e.what(), StartsWith(c.error)) << c.text;
    }
  }

  // A folder with no кастинг.json at all must fail as an Io error rather than read as an empty
  // casting.
  TempDir empty;
  try {
    Кастинг::прочитать(empty.path());
    FAIL() << "a missing record read";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }
}

TEST(Casting, IdAndFolder) {
  TempDir dir;
  common::ManualClock clock;
  // `кастинги` only appends персонажи/кастинг to the world folder it is given.
  const fs::path castings = кастинги(dir / "миры/Сказки");
  EXPECT_EQ(castings, dir / "миры/Сказки/персонажи/кастинг");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Each id must be "h" plus seven lowercase hex digits, and must be recognised by `мой`.
    const std::string id = новый_id(castings, clock);
    ASSERT_EQ(id.size(), 8u) << id;
    EXPECT_EQ(id[0], 'h');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
    EXPECT_TRUE(мой(id)) << id;
    seen.insert(id);
    clock.advance(std::chrono::nanoseconds(1));
  }
  EXPECT_EQ(seen.size(), 20u);
  // In the slug the colon becomes a hyphen while the space and the Cyrillic are kept; the id
  // follows after another hyphen.
  EXPECT_EQ(папка(dir / "w", "Mila: Ночь", "h1234567"), dir / "w/персонажи/кастинг/Mila- Ночь-h1234567");
  // A name with nothing usable left, here only spaces and a dot, gets the slug "ролик".
  EXPECT_EQ(папка(dir / "w", " . ", "h1234567"), dir / "w/персонажи/кастинг/ролик-h1234567");
}

// The runner's save after it read `base`, worked on its own copy and found
// what an answer wrote meanwhile.
TEST(Casting, SaveKeepsWhatAnswersWrote) {
  using Change = std::function<void(Кастинг&)>;
  // Two portraits and one sheet used by the cases to stand for a choice, a new variant and a new
  // sheet.
  const Картинка v1{"/d/портрет-1.jpg", "u1"}, v4{"/d/портрет-4.jpg", "u4"}, s1{"/d/лист-1.jpg", "s1"};
  struct Case {
    const char* name;
    // `runner` edits the runner's copy, `answer` edits the record already on disk, and `foreign`
    // is what `сохранить` must return.
    Change runner, answer, want;  // `want`: the runner's record, then this
    bool foreign;
  };
  // In every case the answer's fields win over the runner's for the fields the answer touched: ещё
  // ends true although the runner set false, and листы ends empty although the runner appended s1.
  const std::vector<Case> cases = {
      {"a correction while drawing",
       [&](Кастинг& к) {
         к.варианты.push_back(v4);
         к.пачка = 1;
         к.ещё = false;
       },
       [](Кастинг& к) {
         к.поправка = "older, grey hair";
         к.ещё = true;
       },
       [](Кастинг& к) {
         к.поправка = "older, grey hair";
         к.ещё = true;
       },
       true},
      {"a new choice while a sheet is drawn: the list goes whole", [&](Кастинг& к) { к.листы.push_back(s1); },
       [&](Кастинг& к) {
         к.выбран = v1;
         к.листы.clear();
       },
       [&](Кастинг& к) {
         к.выбран = v1;
         к.листы.clear();
       },
       true},
      {"a cancel in the question's window",
       [](Кастинг& к) {
         к.вопрос = 3;
         к.ждём = true;
       },
       [](Кастинг& к) { к.шаг = Шаг::Отменён; }, [](Кастинг& к) { к.шаг = Шаг::Отменён; }, true},
      {"no answer in between", [&](Кастинг& к) { к.варианты.push_back(v4); }, [](Кастинг&) {}, [](Кастинг&) {}, false},
  };
  common::Clock& clock = common::Clock::system();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The shared starting point has a choice, no correction and ещё false, so each answer's edit
    // is a real difference from it.
    Кастинг base = sample();
    base.выбран = v1;
    base.поправка.clear();
    base.ещё = false;
    // The record on disk is `base` with the answer's edit applied, as if an answer had saved it
    // while the runner worked.
    Кастинг answered = base;
    c.answer(answered);
    answered.записать(dir.path());
    // `own_base` is the runner's memory of what it read; `сохранить` compares the file against it
    // to find what was written meanwhile.
    Кастинг own = base, own_base = base;
    c.runner(own);
    Кастинг want = own;
    c.want(want);

    // The result is true in the three cases where the file differs from `own_base` and false in
    // the last, where nothing was written in between.
    EXPECT_EQ(сохранить(dir.path(), own, own_base, clock), c.foreign);
    EXPECT_EQ(Кастинг::прочитать(dir.path()), want);
    EXPECT_EQ(own, want);
    // After the save both the copy and its base equal the merged record, so the next save compares
    // against what is now on disk.
    EXPECT_EQ(own_base, want);
  }
}

// Castings laid out under a worlds root as a test wants them.
struct Layout {
  TempDir dir;
  fs::path root = dir / "миры";

  // Writes a minimal record whose folder name is its id, with the given start time for the
  // ordering tests.
  fs::path add(const std::string& world, const std::string& name, std::int64_t начато) {
    Кастинг к;
    к.id = name;
    к.мир = world;
    к.герой = "Mila";
    к.начато = начато;
    const fs::path folder = root / world / "персонажи/кастинг" / name;
    fs::create_directories(folder);
    к.записать(folder);
    return folder;
  }
  // Reduces a listing to its folders, checking along the way that each folder's name is the id of
  // the record it holds.
  std::vector<fs::path> folders(const std::vector<Найден>& found) const {
    std::vector<fs::path> out;
    for (const auto& [folder, к] : found) {
      EXPECT_EQ(folder.filename().string(), к.id);
      out.push_back(folder);
    }
    return out;
  }
};

// Listings must skip anything that is not a readable casting rather than fail: empty or missing
// folders, stray files, a file standing where the castings folder should be, truncated JSON, and a
// folder with no record.
TEST(Casting, ListingsLeaveOutWhatTheyCannotRead) {
  Layout l;
  EXPECT_TRUE(ходы(l.root).empty());
  // Worlds that never had a casting, and one whose castings folder is a file.
  fs::create_directories(l.root / "Пусто/персонажи");
  fs::create_directories(l.root / "Без героев");
  write_file(l.root / "Файл", "x");
  fs::create_directories(l.root / "Странный/персонажи");
  write_file(l.root / "Странный/персонажи/кастинг", "x");
  EXPECT_TRUE(ходы(l.root).empty());

  const auto good = l.add("Сказки", "h0000001", 100);
  const auto broken = l.add("Сказки", "h0000002", 200);
  // The JSON is cut off inside the value, so reading this record throws and the listing drops it.
  write_file(broken / "кастинг.json", "{\"id\": ");
  fs::create_directories(l.root / "Сказки/персонажи/кастинг/без-записи");
  write_file(l.root / "Сказки/персонажи/кастинг/лишний-файл", "x");
  EXPECT_EQ(l.folders(ходы(l.root)), std::vector<fs::path>{good});
  // `все` lists a single world's castings and skips the same broken entries.
  EXPECT_EQ(l.folders(все(zizada_vazuvora::world::World{l.root / "Сказки", {}})), std::vector<fs::path>{good});
  EXPECT_TRUE(все(zizada_vazuvora::world::World{l.root / "Пусто", {}}).empty());
}

// `ходы` orders castings by `начато`, largest first: 90, then the three with 70, then 50; ties
// keep the order in which the folders are enumerated, world by world.
TEST(Casting, NewestFirstAndOneSecondInFolderOrder) {
  Layout l;
  l.add("Альфа", "h000000a", 50);
  l.add("Альфа", "h000000b", 70);
  l.add("Бета", "h000000c", 70);
  l.add("Бета", "h000000d", 90);
  l.add("Бета", "h000000e", 70);

  // The castings of 70 come in the order the folders list them.
  std::vector<fs::path> seventy;
  // The expected order of the ties is built by walking `common::files::entries` the same way,
  // rather than assuming a name order.
  for (const auto& world : common::files::entries(l.root))
    for (const auto& f : common::files::entries(world / "персонажи/кастинг"))
      if (Кастинг::прочитать(f).начато == 70) seventy.push_back(f);
  ASSERT_EQ(seventy.size(), 3u);

  std::vector<fs::path> want{l.root / "Бета/персонажи/кастинг/h000000d"};
  want.insert(want.end(), seventy.begin(), seventy.end());
  want.push_back(l.root / "Альфа/персонажи/кастинг/h000000a");
  EXPECT_EQ(l.folders(ходы(l.root)), want);

  // One world's castings are not sorted.
  EXPECT_EQ(l.folders(все(zizada_vazuvora::world::World{l.root / "Бета", {}})),
            common::files::entries(l.root / "Бета/персонажи/кастинг"));
}

// The line is "портрет «герой» в мире «мир» [id]: " followed by the step; the two drawing steps
// show ждём as waiting or drawing, while Утверждён and Отменён ignore it.
TEST(Casting, Summary) {
  auto к = sample();
  struct Case {
    Шаг шаг;
    bool ждём;
    std::string tail;
  };
  const Case cases[] = {
      {Шаг::Портрет, true, "выбор портрета — ждёт ответа человека"},
      {Шаг::Портрет, false, "выбор портрета — рисую"},
      {Шаг::Лист, false, "утверждение листа — рисую"},
      {Шаг::Лист, true, "утверждение листа — ждёт ответа человека"},
      {Шаг::Утверждён, true, "утверждён"},
      {Шаг::Отменён, true, "отменён"},
      {Шаг::Отменён, false, "отменён"},
  };
  for (const auto& c : cases) {
    к.шаг = c.шаг;
    к.ждём = c.ждём;
    EXPECT_EQ(сводка(к), "портрет «Mila» в мире «Сказки» [h1a2b3c4]: " + c.tail);
  }
}

// By these cases, `мой` accepts a bare id or one behind "reel:", with any leading blanks and
// repeated "callback_data:" or "reel:" prefixes, blanks allowed after "callback_data:"; it refuses
// a blank after "reel:", an id not starting with a lowercase h, and empty or prefix-only data.
TEST(Casting, WhoseButtonData) {
  const std::pair<std::string, bool> cases[] = {
      {"reel:h1a2b3c4:2:ok", true},
      {"  callback_data:reel:h1a2b3c4:2:ok", true},
      {"callback_data:callback_data: \treel:reel:h1a2b3c4:2:ok\n", true},
      {"h1a2b3c4", true},
      {"reel:0a1b2c3d:2:ok", false},
      {"reel: h1a2b3c4:2:ok", false},
      {"", false},
      {"   ", false},
      {"reel:", false},
      {"callback_data:", false},
      {"H1a2b3c4", false},
  };
  // The guillemets make empty and whitespace-only data visible in a failure message.
  for (const auto& [data, want] : cases) EXPECT_EQ(мой(data), want) << "«" << data << "»";
}

}  // namespace casting_test
