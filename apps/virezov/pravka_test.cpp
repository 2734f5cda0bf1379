// `правка` as a process against the fake fal queue and language model, with
// Debian's ffmpeg for the blankness check.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/llm.hpp"
#include "support/testsupport.hpp"

namespace virezov_pravka_test {

using namespace testsupport;
using common::json::Json;
using testing::HasSubstr;

class Pravka : public testing::Test {
 protected:
  testsupport::Run command(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::virezov(), "правка"});
    return run(args, {{"AMBREL_STATE_DIR", state.string()},
                      {"HOME", dir.path().string()},
                      {"TMPDIR", (dir / "tmp").string()},
                      {"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()},
                      {"VIREZOV_KEYCHAIN_MODE", std::nullopt},
                      {"AMBREL_FAL_QUEUE", fal.endpoint()},
                      {"VIREZOV_ANTHROPIC_API", llm.endpoint()},
                      {"VIREZOV_OPENAI_API", llm.endpoint()}});
  }
  // A guest folder as the bot leaves it, written `age` ago.
  void guest(const std::string& id, const std::string& request, const std::string& picture, std::chrono::seconds age) {
    fs::path g = last / id;
    write_file(g / "просьба.txt", request);
    write_file(g / "исходник.jpg", picture);
    auto t = fs::file_time_type::clock::now() - age;
    fs::last_write_time(g / "просьба.txt", t);
  }

  void SetUp() override {
    fs::create_directories(dir / "tmp");
    dedivu_duze::secrets::set(state, "FAL_KEY", "fal-key");
    dedivu_duze::secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  }

  TempDir dir;
  fs::path state = dir / "state";
  fs::path last = state / "последняя-правка";
  EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  EnvGuard mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  fakes::FalQueue fal;
  fakes::Llm llm;
};

// The newest guest's photo and request, replayed on the model named; a black
// result is reported blank; a second run replaces the file.
TEST_F(Pravka, ReplaysTheLastGuestEditAndSaysWhetherTheResultIsBlank) {
  guest("111", "старая просьба", "old photo", std::chrono::hours(2));
  guest("222", "сделай волосы рыжими", "new photo", std::chrono::minutes(1));
  llm.anthropic(fakes::Llm::anthropic_text(R"({"kind": "person", "instruction": "make the hair red"})"));
  const std::string black = flat_jpeg(dir.path(), "black");
  fal.file("req-1.png", black);

  testsupport::Run r = command({"--модель", "fal-ai/flux-pro/kontext"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path out = last / "проверка-fal_ai_flux_pro_kontext.jpg";
  EXPECT_EQ(read_file(out), black);

  // What went to fal: the prompt, the newest guest's photo twice, the tolerance.
  auto calls = fal.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/fal-ai/flux-pro/kontext");
  Json input = Json::parse(calls[0].body);
  const std::string prompt = input["prompt"].get<std::string>();
  EXPECT_THAT(prompt, HasSubstr("make the hair red"));
  // The five lines, the prompt as it went (it may hold line breaks of its own).
  EXPECT_EQ(r.out,
            "просьба: сделай волосы рыжими\n"
            "перевод: " +
                prompt +
                "\n"
                "модель:  fal-ai/flux-pro/kontext\n"
                "вышло:   " +
                out.string() +
                "\n"
                "пустой:  true\n");
  EXPECT_EQ(input["image_url"], "data:image/jpeg;base64,bmV3IHBob3Rv");
  EXPECT_EQ(input["image_urls"], Json::array({"data:image/jpeg;base64,bmV3IHBob3Rv"}));
  EXPECT_EQ(input["safety_tolerance"], "6");

  // The default model, a picture that is not dark, the file given.
  const std::string grey = flat_jpeg(dir.path(), "gray");
  fal.file("req-2.png", grey);
  write_file(dir / "мой.jpg", "my photo");
  testsupport::Run again = command({"--файл", (dir / "мой.jpg").string(), "--просьба", "ярче"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("просьба: ярче\n"));
  EXPECT_THAT(again.out, HasSubstr("модель:  fal-ai/nano-banana/edit\n"));
  EXPECT_THAT(again.out, HasSubstr("вышло:   " + (last / "проверка-fal_ai_nano_banana_edit.jpg").string() + "\n"));
  EXPECT_THAT(again.out, HasSubstr("пустой:  false\n"));
  std::vector<Json> posts;
  for (const auto& c : fal.calls())
    if (c.method == "POST") posts.push_back(Json::parse(c.body));
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["image_url"], "data:image/jpeg;base64,bXkgcGhvdG8=") << "the file given, not the guest's";

  fal.file("req-3.png", grey);
  testsupport::Run replaced = command({"--модель", "fal-ai/flux-pro/kontext"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read_file(out), grey) << "the same model's result is replaced";
}

// Without a picture or a request to replay, nothing is paid.
TEST_F(Pravka, FailsBeforeAnyPaidCallWithoutItsDefaults) {
  testsupport::Run none = command({});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("не читается " + (last / "исходник.jpg").string() + ": "));

  write_file(dir / "мой.jpg", "my photo");
  testsupport::Run no_request = command({"--файл", (dir / "мой.jpg").string()});
  EXPECT_EQ(no_request.status, 1);
  EXPECT_THAT(no_request.err, HasSubstr("нет прошлой просьбы: "));

  write_file(last / "333" / "исходник.jpg", "photo without request");
  testsupport::Run no_file = command({"--просьба", "ярче", "--файл", (dir / "нет.jpg").string()});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_THAT(no_file.err, HasSubstr("не читается " + (dir / "нет.jpg").string() + ": "));

  EXPECT_TRUE(fal.calls().empty());
  EXPECT_TRUE(llm.calls().empty());
}

}  // namespace virezov_pravka_test
