// The parsed values each handler receives, the reel runners' failure notice,
// and what a direct command costs in threads; in-process.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli.hpp"
#include "commands/commands.hpp"
#include "dispatch.hpp"
#include "support/testsupport.hpp"

namespace virezov {
namespace virezov_dispatch_test {

using testing::ElementsAre;
using testing::HasSubstr;

// Prepends a program name. A parse that ends in an exit is reported as a test failure, and the
// std::get after it then throws.
Command parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "virezov");
  auto r = Cli::try_parse(args);
  if (auto* exit = std::get_if<cli::Exit>(&r)) ADD_FAILURE() << exit->text;
  return std::get<Cli>(r).command;
}

// A bare compare gets a 2.0 ceiling, 2 attempts, no models, and neither a source nor a
// destination.
TEST(Table, CompareDefaultsAndRepeatedModelsInOrder) {
  auto bare = std::get<Compare>(parsed({"compare", "картинка.правка", "сделай рыжей"}));
  EXPECT_EQ(bare.роль, "картинка.правка");
  EXPECT_EQ(bare.просьба, "сделай рыжей");
  EXPECT_EQ(bare.потолок, 2.0);
  EXPECT_EQ(bare.попыток, 2u);
  EXPECT_TRUE(bare.модель.empty());
  EXPECT_FALSE(bare.исходник);
  EXPECT_FALSE(bare.куда);

  // Spaced and "=" forms mix freely. Repeated models keep their given order, and an empty --куда
  // still counts as given.
  auto full = std::get<Compare>(parsed({"compare", "r", "p", "--модель", "b/one", "--потолок=0.75", "--модель=a/two",
                                        "--попыток", "5", "--исходник", "in.png", "--куда", ""}));
  EXPECT_THAT(full.модель, ElementsAre("b/one", "a/two"));
  EXPECT_EQ(full.потолок, 0.75);
  EXPECT_EQ(full.попыток, 5u);
  EXPECT_EQ(full.исходник, "in.png");
  EXPECT_EQ(full.куда, "");  // given, though empty
}

TEST(Table, ReelModesAndTheSampleShortcut) {
  struct Row {
    std::vector<std::string> args;
    std::string script;
    std::optional<std::string> world;
    bool sample;
    std::optional<Режим> mode;
  };
  // The last row shows that --образец parses alongside a script, a mode and a world. Dispatch then
  // prints the sample and ignores the rest.
  const Row rows[] = {
      {{"reel", "--образец"}, "", std::nullopt, true, std::nullopt},
      {{"reel", "s.json", "--manual"}, "s.json", std::nullopt, false, Режим::Вручную},
      {{"reel", "--auto", "s.json", "--world", "Дача"}, "s.json", "Дача", false, Режим::Сам},
      {{"reel", "s.json"}, "s.json", std::nullopt, false, std::nullopt},
      {{"reel"}, "", std::nullopt, false, std::nullopt},
      {{"reel", "--образец", "s.json", "--manual", "--world=w"}, "s.json", "w", true, Режим::Вручную},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    auto reel = std::get<Reel>(parsed(row.args));
    EXPECT_EQ(reel.script, row.script);
    EXPECT_EQ(reel.world, row.world);
    EXPECT_EQ(reel.образец, row.sample);
    // mode_of checks manual before auto, and with neither flag it gives no mode.
    EXPECT_EQ(mode_of(reel), row.mode);
  }
}

TEST(Table, SubcommandArgumentsArriveInOrder) {
  auto show = std::get<DashboardCommand>(parsed({"dashboard", "show", "в", "а", "б"}));
  EXPECT_THAT(std::get<DashboardCommand::Show>(show.command).names, ElementsAre("в", "а", "б"));

  auto save = std::get<DashboardCommand::Save>(
      std::get<DashboardCommand>(parsed({"dashboard", "save", "n", "f"})).command);
  EXPECT_EQ(save.name, "n");
  EXPECT_EQ(save.file, "f");

  auto portrait = std::get<WorldCommand::Portrait>(
      std::get<WorldCommand>(parsed({"world", "portrait", "Дача", "Лиса", "--заново", "--about", "рыжая"})).command);
  EXPECT_EQ(portrait.world, "Дача");
  EXPECT_EQ(portrait.name, "Лиса");
  EXPECT_EQ(portrait.about, "рыжая");
  EXPECT_TRUE(portrait.заново);

  auto style = std::get<WorldCommand::Style>(
      std::get<WorldCommand>(parsed({"world", "style", "Дача", "--palette", "тёплая", "--avoid=людей"})).command);
  EXPECT_EQ(style.palette, "тёплая");
  EXPECT_EQ(style.avoid, "людей");
  EXPECT_EQ(style.look, "");

  // After "--" a word that looks like an option is a value.
  auto fix = std::get<ReelFix>(parsed({"reel-fix", "17", "--", "--brighter sky"}));
  EXPECT_EQ(fix.id, "17");
  EXPECT_EQ(fix.text, "--brighter sky");

  // Unset options stay empty optionals, while "--файл=" sets an empty string.
  auto none = std::get<Правка>(parsed({"правка"}));
  EXPECT_FALSE(none.файл || none.просьба || none.модель);
  auto some = std::get<Правка>(parsed({"правка", "--модель", "fal-ai/x", "--файл="}));
  EXPECT_EQ(some.модель, "fal-ai/x");
  EXPECT_EQ(some.файл, "");
  EXPECT_FALSE(some.просьба);
}

TEST(Table, RunnerFolderKeepsItsBytes) {
  // A path need not be UTF-8; it is passed on byte for byte.
  auto run = std::get<ReelRun>(parsed({"reel-run", "/tmp/\xff-съёмка"}));
  EXPECT_EQ(run.dir.native(), "/tmp/\xff-съёмка");
  EXPECT_EQ(std::get<CastRun>(parsed({"cast-run", "c"})).dir, "c");
}

// A plain error type that the handler can throw, nest and catch by name.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The handler throws "кадр 2 не снялся" with "нет сети" nested inside. Only the outer message
// reaches the owner, and nothing is printed.
TEST(FailureNotice, TellsTheOwnerTheOuterMessageAndRethrowsTheHandlersError) {
  Config settings = Config::defaults();
  std::vector<std::string> sent;
  auto send = [&](const Config& s, std::string_view text) {
    EXPECT_EQ(&s, &settings);
    sent.emplace_back(text);
  };
  auto failing = [] {
    try {
      throw Failed("нет сети");
    } catch (...) {
      std::throw_with_nested(Failed("кадр 2 не снялся"));
    }
  };

  testing::internal::CaptureStdout();
  try {
    with_failure_notice("Ролик не снялся", settings, failing, send);
    ADD_FAILURE() << "the handler's error must come through";
  } catch (const Failed& e) {
    EXPECT_STREQ(e.what(), "кадр 2 не снялся");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(sent, ElementsAre("Ролик не снялся: кадр 2 не снялся"));

  // Success sends nothing, and neither does a failure the owner knows of.
  with_failure_notice(
      "Портрет не нарисовался", settings, [] {}, send);
  // An Известно passes through untold, so the sent list stays at the one earlier notice.
  EXPECT_THROW(with_failure_notice(
                   "Ролик не снялся", settings, [] { throw Известно("ролик «Кот» уже снят"); }, send),
               Известно);
  EXPECT_EQ(sent.size(), 1u);
}

// When sending the notice throws, its message is printed on stdout. The handler's own Failed is
// still what escapes.
TEST(FailureNotice, AFailedNoticeIsPrintedAndNeverHidesTheHandlersError) {
  auto refuse = [](const Config&, std::string_view) {
    throw Failed("некому отправить: в списке нет никого с роликами");
  };
  testing::internal::CaptureStdout();
  EXPECT_THROW(with_failure_notice(
                   "Портрет не нарисовался", Config::defaults(), [] { throw Failed("x"); }, refuse),
               Failed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "и сообщить об этом не вышло: некому отправить: в списке нет никого с роликами\n");
}

// Counts the entries of /proc/self/task, one per thread of this process on Linux.
int threads_of_this_process() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The commands chosen all run directly on the calling thread. The test asserts a single thread
// first, swallows any failure, and checks after each command that no runtime thread was started.
TEST(Dispatch, CommandsOffTheRuntimeStartNoThread) {
  testsupport::TempDir root;
  const auto context = dedivu_duze::context::Context::under(root.path(), common::Clock::system());
  ASSERT_EQ(threads_of_this_process(), 1);
  Config settings = Config::defaults();
  settings.data_dir = context.paths.data;
  const Command commands[] = {Devices{}, ReelStatus{}, Spend{}, DashboardCommand{DashboardCommand::List{}}};
  for (const auto& c : commands) {
    testing::internal::CaptureStdout();
    try {
      dispatch(c, settings, context);
    } catch (const std::exception&) {
      // Failing or not, the command ran on this thread only.
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(threads_of_this_process(), 1) << "command #" << c.index();
  }
}

}  // namespace virezov_dispatch_test
}  // namespace virezov
