/*
 * Tests the dashboard functions against a temporary state folder, with page files written by hand
 * where the modification time or the bytes matter. The Dashboards fixture supplies the folder,
 * page_file to plant files with a set time, and names to read back the listing. message_of turns a
 * thrown error into its text so refusals can be compared as plain strings. The tests cover name
 * mapping, saving, reading and removing, the listing's order and filters, the showcase's write and
 * read-back, the command output and the work-item answers.
 */
#include "dedivu_duze/dashboards/dashboards.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze::dashboards {
namespace dashboards_test {

using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A call that does not throw returns a text no expected message equals, so a missing refusal shows
// up as a mismatch.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class Dashboards : public ::testing::Test {
 protected:
  TempDir dir;
  // The state folder is not created here, so tests also see the paths that start from no folder at
  // all.
  fs::path state = dir.path() / "state";

  // A page file written by hand, with a chosen modification time.
  void page_file(const std::string& file, const std::string& bytes, std::int64_t mtime) {
    std::filesystem::create_directories(folder(state));
    testsupport::write_file(folder(state) / file, bytes);
    // Access and modification times are both set to mtime in whole seconds, which is the value all
    // reports as changed.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder(state) / file).c_str(), times, 0), 0);
  }
  // Only the names are collected, so tests can compare the listing without its times and sizes.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : all(state)) out.push_back(p.name);
    return out;
  }
};

TEST(FileName, KeepsLettersDigitsSpaceDashUnderscoreAndTrims) {
  struct Case {
    std::string name, file;
  };
  // Each pair is a page name and the file name it must map to, covering trimming, path separators,
  // multi-byte characters and invalid bytes.
  const Case cases[] = {
      {"отчёт за май", "отчёт за май"},
      {"  Итоги Q3  ", "Итоги Q3"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"..", "__"},
      {"x.y", "x_y"},
      {"план: 2½ дня!", "план_ 2½ дня_"},
      {"日本-語_1²", "日本-語_1²"},
      {"график 📈", "график _"},   // one "_" per character, not per byte
      {"\tвкладка", "_вкладка"},  // a tab is not kept, so it is not trimmed either
      {"a\xFF"
       "b",
       "a_b"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name(c.name), c.file) << c.name;
}

TEST_F(Dashboards, SavedPageIsReachedByItsNameAndRemoved) {
  save(state, "продажи/май", "<h1>май</h1>");
  EXPECT_EQ(testsupport::read_file(folder(state) / "продажи_май.html"), "<h1>май</h1>");
  EXPECT_EQ(html(state, "продажи/май"), "<h1>май</h1>");
  EXPECT_EQ(html(state, "продажи_май"), "<h1>май</h1>");
  EXPECT_THAT(names(), ElementsAre("продажи_май"));

  // Another name with the same file name replaces the page.
  save(state, " продажи?май ", "<h1>новая</h1>");
  EXPECT_EQ(html(state, "продажи/май"), "<h1>новая</h1>");
  EXPECT_EQ(all(state).size(), 1u);

  forget(state, "продажи/май");
  EXPECT_TRUE(all(state).empty());
  EXPECT_FALSE(std::filesystem::exists(folder(state) / "продажи_май.html"));
  forget(state, "продажи/май");  // a missing page counts as removed
}

TEST_F(Dashboards, RefusalsChangeNothing) {
  save(state, "есть", "<p>1</p>");
  struct Case {
    std::function<void()> op;
    std::string message;
  };
  // Every case must fail with exactly this text; the page "есть" saved before them must still read
  // the same afterwards.
  const Case cases[] = {
      {[&] { save(state, "", " \n\t "); }, "пустая страница"},  // the page is tested before the name
      {[&] { save(state, "есть", "\u3000\n"); }, "пустая страница"},
      {[&] { save(state, "   ", "<p>x</p>"); }, "пустое имя страницы"},
      {[&] { save(state, "", "<p>x</p>"); }, "пустое имя страницы"},
      {[&] { html(state, "!!"); }, "страница не читается: No such file or directory"},  // "!!" is "__", a name
      {[&] { html(state, ""); }, "пустое имя страницы"},
      {[&] { forget(state, " "); }, "пустое имя страницы"},
      {[&] { html(state, "нет"); }, "страница не читается: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.op), c.message);
  EXPECT_EQ(html(state, "есть"), "<p>1</p>");
  EXPECT_EQ(names(), std::vector<std::string>{"есть"});
}

TEST_F(Dashboards, ReadingAndRemovingFailuresCarryTheSystemMessage) {
  // A folder named like a page makes both removing and reading fail with the system's own text.
  std::filesystem::create_directories(folder(state) / "папка.html");
  EXPECT_EQ(message_of([&] { forget(state, "папка"); }), "страница не убралась: Is a directory");
  EXPECT_EQ(message_of([&] { html(state, "папка"); }), "страница не читается: Is a directory");
  testsupport::write_file(folder(state) / "плохая.html", "<p>\xFF</p>");
  EXPECT_EQ(message_of([&] { html(state, "плохая"); }), "страница не читается: текст не в UTF-8");
}

TEST_F(Dashboards, PageListNewestFirstWithOnlyHtmlEndings) {
  EXPECT_TRUE(all(state).empty());  // no folder yet
  // Of the entries planted below, the upper-case ending, ".html", ".htm" and the unreadable folder
  // case are either filtered out or checked, leaving five pages.
  page_file("старая.html", std::string(1023, 'x'), 1000);
  page_file("новая.html", std::string(2048, 'x'), 3000);
  page_file("a.b.html", "x", 2000);
  page_file("ЗАГЛАВНЫЕ.HTML", "x", 4000);
  page_file(".html", "x", 4000);
  page_file("заметка.htm", "x", 4000);
  // The invalid byte in this file name must come back as U+FFFD in the page name.
  page_file("пол\xFF.html", "x", 500);
  std::filesystem::create_directories(folder(state) / "папка.html");
  // The folder gets the same second as "a.b" to test that ties keep the listing order.
  struct timespec times[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder(state) / "папка.html").c_str(), times, 0), 0);

  auto pages = all(state);
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0], (Page{"новая", 3000, 2048}));
  // "a.b" and the folder share a second and keep the listing order between them.
  EXPECT_EQ(pages[1].changed, 2000u);
  EXPECT_EQ(pages[2].changed, 2000u);
  EXPECT_THAT((std::vector<std::string>{pages[1].name, pages[2].name}),
              ::testing::UnorderedElementsAre("a.b", "папка"));
  EXPECT_EQ(pages[3], (Page{"старая", 1000, 1023}));
  EXPECT_EQ(pages[4].name, "пол\uFFFD");

  EXPECT_EQ(to_json(pages[0]).dump(), R"({"bytes":2048,"changed":3000,"name":"новая"})");
}

TEST_F(Dashboards, ShowcaseOnlyOfExistingPagesWrittenWhole) {
  save(state, "один", "<p>1</p>");
  save(state, "два", "<p>2</p>");
  // A fixed clock makes the showcase's "at" a known value.
  common::ManualClock clock(common::Clock::Wall{} + std::chrono::seconds(1700000000));

  // Repeats are allowed in a showcase, and the order given is the order stored.
  auto s = show(state, {"два", "один", "два"}, clock);
  EXPECT_EQ(s, (Showcase{{"два", "один", "два"}, 1700000000}));
  const std::string written =
      "{\n  \"pages\": [\n    \"два\",\n    \"один\",\n    \"два\"\n  ],\n  \"at\": 1700000000\n}";
  EXPECT_EQ(testsupport::read_file(showcase_path(state)), written);
  EXPECT_EQ(showcase(state), s);
  EXPECT_EQ(to_json(s).dump(), R"({"at":1700000000,"pages":["два","один","два"]})");

  // Unknown names are named in the given order, repeats kept; nothing changes.
  EXPECT_EQ(message_of([&] { show(state, {"один", "три", "x/y", "три"}, clock); }), "нет таких страниц: три, x/y, три");
  EXPECT_EQ(testsupport::read_file(showcase_path(state)), written);

  // An empty list is accepted and replaces the showcase, keeping the same time.
  EXPECT_EQ(show(state, {}, clock).pages.size(), 0u);
  EXPECT_EQ(showcase(state), (Showcase{{}, 1700000000}));
}

TEST_F(Dashboards, StoredShowcaseReadsOnlyWhenWhole) {
  EXPECT_EQ(showcase(state), std::nullopt);
  struct Case {
    std::string text;
    std::optional<Showcase> read;
  };
  const Case cases[] = {
      {R"({"pages":["a"],"at":5,"more":true})", Showcase{{"a"}, 5}},
      {"\xEF\xBB\xBF"
       R"({"pages":["a"],"at":5})",
       std::nullopt},
      {R"({"pages":["a"]})", std::nullopt},
      {R"({"at":5})", std::nullopt},
      {R"({"pages":[1],"at":5})", std::nullopt},
      {R"({"pages":["a"],"at":-1})", std::nullopt},
      {R"({"pages":["a"],"at":5)", std::nullopt},
  };
  for (const auto& c : cases) {
    testsupport::write_file(showcase_path(state), c.text);
    EXPECT_EQ(showcase(state), c.read) << c.text;
  }
}

TEST_F(Dashboards, ListLinesPadByCharacters) {
  ::testing::internal::CaptureStdout();
  list_command(state);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "страниц пока нет\n");

  page_file("отчёт.html", std::string(1023, 'x'), 3000);
  // This name is longer than the 24-character padding and must be printed whole, followed by one
  // space.
  page_file("очень-длинное-имя-страницы-с-графиком.html", std::string(5 * 1024 + 7, 'x'), 2000);
  page_file("ab.html", std::string(1024, 'x'), 1000);
  ::testing::internal::CaptureStdout();
  list_command(state);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "отчёт                    0 КБ\n"
            "очень-длинное-имя-страницы-с-графиком 5 КБ\n"
            "ab                       1 КБ\n");
}

TEST_F(Dashboards, CommandsPrintTheirLinesAndFailSilently) {
  testsupport::write_file(dir / "page.html", "<html>отчёт</html>");
  ::testing::internal::CaptureStdout();
  save_command(state, "отчёт/май", (dir / "page.html").string());
  // show_command takes the listed file name "отчёт_май", not the saved name "отчёт/май".
  show_command(state, {"отчёт_май"});
  remove_command(state, "отчёт/май");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "страница «отчёт/май» на экране «Дашборды»\n"
            "вывожу на отдельный экран: отчёт_май. Если приложение закрыто, покажется при запуске\n"
            "страница «отчёт/май» убрана\n");

  ::testing::internal::CaptureStdout();
  auto missing = (dir / "нет.html").string();
  // The failed command must print nothing, and the error text must include the source file's path.
  EXPECT_EQ(message_of([&] { save_command(state, "x", missing); }),
            "файл " + missing + " не читается: No such file or directory");
  // The page was removed above, so the same showcase request now fails.
  EXPECT_EQ(message_of([&] { show_command(state, {"отчёт_май"}); }), "нет таких страниц: отчёт_май");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(all(state).empty());
}

TEST_F(Dashboards, WorkItemAnswers) {
  save(state, "сводка", "<p>сводка</p>");
  using common::json::Json;
  struct Case {
    Json payload;
    std::string read, forget;
  };
  const Case cases[] = {
      {Json{{"name", "нет"}}, "<!-- страница не читается: No such file or directory -->", "страница «нет» убрана"},
      {Json::object(), "<!-- пустое имя страницы -->", "пустое имя страницы"},
      {Json{{"name", 5}}, "<!-- пустое имя страницы -->", "пустое имя страницы"},
      {Json::array(), "<!-- пустое имя страницы -->", "пустое имя страницы"},
      {Json{{"name", "  "}}, "<!-- пустое имя страницы -->", "пустое имя страницы"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_answer(state, c.payload), c.read) << c.payload.dump();
    EXPECT_EQ(forget_answer(state, c.payload), c.forget) << c.payload.dump();
  }
  EXPECT_EQ(read_answer(state, Json{{"name", "сводка"}}), "<p>сводка</p>");
  EXPECT_EQ(forget_answer(state, Json{{"name", "сводка"}}), "страница «сводка» убрана");
  // Forgetting through a work item removes the file as forget does.
  EXPECT_TRUE(all(state).empty());
}

}  // namespace dashboards_test
}  // namespace dedivu_duze::dashboards
