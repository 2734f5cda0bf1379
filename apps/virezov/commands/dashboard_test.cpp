// `dashboard` run as a process against a temporary state folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace commands_dashboard_test {

using namespace testsupport;

class DashboardCommandTest : public testing::Test {
 protected:
  // Puts the binary and the subcommand in front of the arguments. AMBREL_STATE_DIR points at the
  // temporary state folder and HOME at the temporary directory.
  testsupport::Run command(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::virezov(), "dashboard"});
    return run(args, {{"AMBREL_STATE_DIR", state.string()}, {"HOME", dir.path().string()}});
  }
  TempDir dir;
  fs::path state = dir / "state";
  // The folder where saved pages land, inside the state folder.
  fs::path pages = state / "дашборды";
};

TEST_F(DashboardCommandTest, SaveListShowRemove) {
  auto r = command({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "страниц пока нет\n");

  // The file is 3026 bytes, and list shows it below as 2 КБ: whole units of 1024 bytes, rounded
  // down.
  write_file(dir / "page.html", "<html><body>" + std::string(3000, 'x') + "</body></html>");
  // The slash in the page name becomes an underscore in the file name, while the message repeats
  // the name as typed.
  r = command({"save", "Продажи/май", (dir / "page.html").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "страница «Продажи/май» на экране «Дашборды»\n");
  EXPECT_TRUE(fs::exists(pages / "Продажи_май.html"));

  r = command({"list"});
  EXPECT_EQ(r.out, "Продажи_май              2 КБ\n");

  // Naming the same page twice is not refused, and the display file starts with the first name
  // given.
  r = command({"show", "Продажи_май", "Продажи_май"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "вывожу на отдельный экран: Продажи_май, Продажи_май. Если приложение закрыто, покажется при запуске\n");
  EXPECT_THAT(read_file(state / "витрина.json"), testing::StartsWith("{\n  \"pages\": [\n    \"Продажи_май\","));

  // Removal takes the name with its slash and finds the file saved under the underscored name.
  r = command({"remove", "Продажи/май"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "страница «Продажи/май» убрана\n");
  EXPECT_FALSE(fs::exists(pages / "Продажи_май.html"));
}

// The first page can be what makes the state folder: it is made 0700, and one
// left wider is made so, as every command that makes the folder leaves it.
TEST_F(DashboardCommandTest, SaveLeavesTheStateFolderPrivate) {
  write_file(dir / "page.html", "<p>1</p>");
  // The first pass starts with no state folder and the second with one already set to 0755; both
  // must end at owner-only 0700.
  for (bool existed : {false, true}) {
    fs::remove_all(state);
    if (existed) {
      fs::create_directories(state);
      fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    auto r = command({"save", "p", (dir / "page.html").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all) << "existed: " << existed;
    EXPECT_TRUE(fs::exists(pages / "p.html"));
  }
}

TEST_F(DashboardCommandTest, FailuresPrintOnlyTheError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const auto missing = (dir / "нет.html").string();
  write_file(dir / "blank.html", " \n");
  // A directory named like a page file, so removing that page fails with Is a directory.
  fs::create_directories(pages / "папка.html");
  // Every case must exit 1 with empty stdout and only the error on stderr. The blank name with a
  // missing file reports the file, so the file is read before the name is checked.
  const Case cases[] = {
      {{"save", "x", missing}, "Error: файл " + missing + " не читается: No such file or directory\n"},
      {{"save", "x", (dir / "blank.html").string()}, "Error: пустая страница\n"},
      {{"save", "  ", missing}, "Error: файл " + missing + " не читается: No such file or directory\n"},
      {{"remove", "папка"}, "Error: страница не убралась: Is a directory\n"},
      {{"remove", " "}, "Error: пустое имя страницы\n"},
      {{"show", "a", "b"}, "Error: нет таких страниц: a, b\n"},
  };
  for (const auto& c : cases) {
    auto r = command(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // No failing case may create the display file.
  EXPECT_FALSE(fs::exists(state / "витрина.json"));

  // Removing a page that is not there is no failure.
  auto r = command({"remove", "///"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "страница «///» убрана\n");
}

}  // namespace commands_dashboard_test
