// `compare` as a process: the printed lines, the default folder and the
// failures that create nothing, against the fake fal queue and language models.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dedivu_duze/settings/config.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/llm.hpp"
#include "support/testsupport.hpp"

namespace virezov_compare_test {

using namespace testsupport;
using common::json::Json;
using testing::HasSubstr;

// Each test gets a fresh temporary folder holding the state, data and workspace folders. It also
// gets a fake fal queue and a fake language-model server, and the child process is pointed at
// their endpoints.
class CompareCommand : public testing::Test {
 protected:
  // The settings file in the state folder points the workspace and data folders into the temporary
  // folder. Both keys are stored as secrets, so a run only fails for lack of a key when a test
  // removes one.
  void SetUp() override {
    auto settings = dedivu_duze::config::Config::defaults();
    settings.workspace = dir / "workspace";
    settings.data_dir = data;
    settings.save(state / "ambrel.json");
    dedivu_duze::secrets::set(state, "FAL_KEY", "fal-key");
    dedivu_duze::secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  }

  // Prepends the executable and the subcommand. The environment points state, HOME and TMPDIR into
  // the temporary folder, and both language-model APIs at the same fake, so the child reaches no
  // real service.
  testsupport::Run compare(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::virezov(), "compare"});
    return run(args, {{"AMBREL_STATE_DIR", state.string()},
                      {"HOME", dir.path().string()},
                      {"TMPDIR", dir.path().string()},
                      {"AMBREL_FAL_QUEUE", fal.endpoint()},
                      {"VIREZOV_ANTHROPIC_API", llm.endpoint()},
                      {"VIREZOV_OPENAI_API", llm.endpoint()},
                      {"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()},
                      {"VIREZOV_KEYCHAIN_MODE", std::nullopt}});
  }

  TempDir dir;
  fs::path state = dir / "state";
  fs::path data = dir / "data";
  // Holds the same keychain file for this process, so the secrets that SetUp and the tests set or
  // remove are the ones the child reads.
  EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  EnvGuard mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  fakes::FalQueue fal;
  fakes::Llm llm;
};

TEST_F(CompareCommand, PrintsTheTableAndWhereTheFilesAre) {
  // The fake model gives one canned answer, and the fake queue serves req-1.png as the generated
  // picture.
  llm.anthropic(fakes::Llm::anthropic_text(R"({"kind":"other","instruction":"A cat on a mat.","body":"none"})"));
  fal.file("req-1.png", "\x89PNG\r\n\x1a\n not much of a picture");
  write_file(dir / "кот.png", "\x89PNG\r\n\x1a\n the source");

  // The two clock readings bracket the run, so the folder's second must fall between them.
  const std::int64_t before = dedivu_duze::spend::now(common::Clock::system());
  auto r = compare({"картинка.рисование", "нарисуй кота", "--модель", "fal-ai/flux/schnell", "--попыток", "1",
                    "--потолок", "0.5", "--исходник", (dir / "кот.png").string()});
  const std::int64_t after = dedivu_duze::spend::now(common::Clock::system());
  ASSERT_EQ(r.status, 0) << r.err;

  // The folder is named by the role and the second the run started.
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(data / "сравнения")) runs.push_back(e.path());
  ASSERT_EQ(runs.size(), 1u);
  const std::string name = runs[0].filename().string();
  std::smatch m;
  // The dot in the role becomes a hyphen, followed by the start second.
  ASSERT_TRUE(std::regex_match(name, m, std::regex("картинка-рисование-([0-9]+)"))) << name;
  const std::int64_t second = std::stoll(m[1]);
  EXPECT_TRUE(before <= second && second <= after) << second;

  // Stdout is the header (ceiling to two decimals, attempts per model), then the table file word
  // for word, then a blank line and the folder path.
  EXPECT_EQ(r.out, "сравниваю «картинка.рисование» — потолок 0.50 $, попыток на модель 1\n" +
                       read_file(runs[0] / "сравнение.md") + "\nфайлы и таблица: " + runs[0].string() + "\n");
  // The model name, with its slashes turned into hyphens, gives the picture's file name.
  EXPECT_THAT(r.out, HasSubstr("| `fal-ai/flux/schnell` | получилось | 1 | 0.003 $ | fal-ai-flux-schnell.png |\n"));
  EXPECT_TRUE(fs::exists(runs[0] / "fal-ai-flux-schnell.png"));

  // The source went as a PNG data URI under the family's single-picture key.
  const auto calls = fal.calls();
  ASSERT_FALSE(calls.empty());
  // The request body carries the source file's own bytes, base64-encoded, in a data URI.
  EXPECT_EQ(Json::parse(calls[0].body)["image_url"], "data:image/png;base64,iVBORw0KGgogdGhlIHNvdXJjZQ==");
}

TEST_F(CompareCommand, FailuresCreateNoFolder) {
  // An unknown role still prints the header with the defaults, 2.00 $ and 2 attempts, before
  // failing with status 1.
  auto r = compare({"нет.такой", "кот"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "сравниваю «нет.такой» — потолок 2.00 $, попыток на модель 2\n");
  EXPECT_EQ(r.err, "Error: работа «нет.такой» неизвестна — сравнивать нечего\n");

  // An unreadable source fails before the header is printed, so stdout stays empty.
  r = compare({"картинка.правка", "кот", "--исходник", (dir / "нет.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: не читается " + (dir / "нет.png").string() + ": No such file or directory\n");

  // Without the fal key the run fails, and even an explicit --куда folder is not created.
  dedivu_duze::secrets::remove(state, "FAL_KEY");
  r = compare({"картинка.правка", "кот", "--куда", (dir / "сюда").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: ключ fal не задан\n");
  EXPECT_FALSE(fs::exists(dir / "сюда"));

  // None of the three failures made the default comparisons folder or posted anything to fal.
  EXPECT_FALSE(fs::exists(data / "сравнения"));
  EXPECT_EQ(fal.posts(), 0u);
}

}  // namespace virezov_compare_test
