// Comparison runs against the fake fal queue and the fake language models,
// with Debian's ffmpeg judging the pictures and a manual clock timing them.
#include "dedivu_duze/workshop/compare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/child.hpp"
#include "common/clock.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "dedivu_duze/workshop/prompts.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/llm.hpp"
#include "support/testsupport.hpp"

namespace workshop_compare_test {

using namespace testsupport;
using namespace std::chrono_literals;
namespace compare = dedivu_duze::compare;
namespace gp = dedivu_duze::guestprompt;
namespace fal = dedivu_duze::fal;
namespace spend = dedivu_duze::spend;
namespace prompts = dedivu_duze::prompts;
namespace secrets = dedivu_duze::secrets;
using common::json::Json;
using fakes::Reply;
using testing::ElementsAre;
using testing::HasSubstr;

// The model ids the tests name as candidates and expect as posted paths and in file names.
constexpr const char* kSeedream = "fal-ai/bytedance/seedream/v4/edit";
constexpr const char* kNanoPro = "fal-ai/nano-banana-pro/edit";
constexpr const char* kNano = "fal-ai/nano-banana/edit";
constexpr const char* kQwen = "fal-ai/qwen-image-edit";
constexpr const char* kKontext = "fal-ai/flux-pro/kontext";

// A small picture made by ffmpeg: `color` of lavfi's color source, `ext`
// choosing the format.
std::string picture(const fs::path& dir, const std::string& color, const std::string& ext) {
  // Writes one 32×32 frame into dir and returns the file's bytes, so the fake can serve real
  // pictures that ffmpeg later judges.
  fs::create_directories(dir);
  const fs::path out = dir / ("picture-" + color + "." + ext);
  common::child::Command cmd{.program = "ffmpeg",
                             .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + color + ":s=32x32",
                                      "-frames:v", "1", out.string()}};
  cmd.out = common::child::Stdio::Pipe;
  cmd.err = common::child::Stdio::Pipe;
  auto r = common::child::run(cmd);
  // A missing or failing ffmpeg puts its error output into the test failure.
  EXPECT_TRUE(r.exit.success()) << r.err;
  return read_file(out);
}

// The planner reply the fake language model gives; instruction is what the tests then expect in
// every prompt, and body defaults to none.
std::string analysis(const std::string& instruction, const std::string& body = "none") {
  return Json{{"kind", "person"}, {"instruction", instruction}, {"body", body}, {"strength", "clear"}}.dump();
}

class Compare : public testing::Test {
 protected:
  // Both keys are stored in the state folder before the workshop is built; the workshop ties the
  // fal queue to the fake endpoint and the manual clock, and both language-model endpoints to the
  // one fake.
  void SetUp() override {
    secrets::set(state, "FAL_KEY", "fal-key");
    secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
    fs::create_directories(temp);
    m = std::make_unique<gp::Мастерская>(gp::Мастерская{fal::Queue{state, fake.endpoint(), 1ms, http.factory(), &clock},
                                                        {state, llm.endpoint(), llm.endpoint(), http.factory()},
                                                        state / "runtime",
                                                        temp});
  }

  // Every run sends the same request words and has no source; tests that need one set it
  // afterwards.
  compare::Прогон run(std::string role, std::vector<std::string> models = {}, double ceiling = 2,
                      std::uint64_t attempts = 2) {
    return {std::move(role), std::move(models), "сделай меня уставшим", folder, std::nullopt, ceiling, attempts};
  }

  // A submission's result scripted as `reply` (the fake numbers requests from req-1).
  void result(const std::string& id, const std::string& reply) { fake.result(id, {{200, reply}}); }
  // A URL on the fake for a file name that the fake may or may not serve.
  std::string file_url(const std::string& name) const { return fake.endpoint() + "/files/" + name; }

  // Every POST the fake saw, keyed by its path without the leading slash, which is the model id.
  std::vector<std::pair<std::string, Json>> posted() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& c : fake.calls())
      if (c.method == "POST") out.emplace_back(c.path.substr(1), Json::parse(c.body));
    return out;
  }
  std::vector<std::string> posted_models() const {
    std::vector<std::string> out;
    for (auto& [model, body] : posted()) out.push_back(model);
    return out;
  }
  // The notes of spending entries in the Unknown state, read from the start of the log.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& e : spend::since(spend::path(state), 0))
      if (e.state == spend::State::Unknown) out.push_back(e.note);
    return out;
  }

  // Returns the error the run threw; if the run succeeds, the test is marked failed and a
  // placeholder error is returned.
  compare::Error failure(const compare::Прогон& r) {
    try {
      compare::прогнать(*m, r);
    } catch (const compare::Error& e) {
      return e;
    }
    ADD_FAILURE() << "the run succeeded";
    return compare::Error::нет_ключа();
  }

  // Golden files hold {FAL} in place of the fake's address; every occurrence is replaced with the
  // live endpoint before comparing.
  std::string golden(const std::string& name) {
    std::string text = read_file(fs::path(VIREZOV_SOURCE_DIR) / "libs/dedivu_duze/workshop/testdata/compare" / name);
    const std::string from = "{FAL}";
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), fake.endpoint());
    return text;
  }

  // Every path lives under one temporary directory, and the comparison folder has a Cyrillic name.
  TempDir dir;
  fs::path state = dir / "state";
  fs::path temp = dir / "tmp";
  fs::path pictures = dir / "pictures";
  fs::path folder = dir / "сравнения" / "run";
  const dedivu_duze::net::Http http{std::nullopt, state / "ambrel.json"};
  // Held for the fixture's lifetime; the first points the keychain at a file inside the temporary
  // directory.
  EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  EnvGuard mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  common::ManualClock clock;
  fakes::FalQueue fake;
  fakes::Llm llm;
  std::unique_ptr<gp::Мастерская> m;
};

// Runs the default candidates of картинка.правка with two attempts each, one outcome per
// candidate.
TEST_F(Compare, EveryOutcomeLaidOutAsFilesAndTables) {
  llm.anthropic(fakes::Llm::anthropic_text(analysis("Make the skin look tired and pale.")));
  const std::string gray = picture(pictures, "gray", "jpg");
  const std::string png = picture(pictures, "olive", "png");
  const std::string black = picture(pictures, "black", "jpg");
  fake.file("req-1.png", gray);                // seedream: a JPEG, whatever its URL says
  fake.file("req-2.png", png);                 // nano-banana-pro: a PNG
  fake.file("req-3.png", black);               // nano-banana: its refusal as a black frame
  result("req-4", R"({"detail":"blocked"})");  // qwen refuses twice
  result("req-5", R"({"detail":"blocked"})");
  result("req-6", Json{{"images", {{{"url", file_url("gone.jpg")}}}}}.dump());  // kontext: 404

  // An empty model list makes the run take the role's candidates.
  const auto c = compare::прогнать(*m, run("картинка.правка"));

  EXPECT_EQ(read_file(folder / "сравнение.json"), golden("сравнение.json"));
  EXPECT_EQ(read_file(folder / "сравнение.md"), golden("сравнение.md"));
  EXPECT_EQ(compare::таблица(c), golden("сравнение.md"));
  EXPECT_EQ(read_file(folder / "fal-ai-bytedance-seedream-v4-edit.jpg"), gray);
  EXPECT_EQ(read_file(folder / "fal-ai-nano-banana-pro-edit.png"), png);
  EXPECT_EQ(read_file(folder / "fal-ai-nano-banana-edit.jpg"), black);  // saved all the same
  // kQwen appears twice because its refusal is retried, kKontext once because its failed download
  // ends its attempts.
  EXPECT_EQ(posted_models(), (std::vector<std::string>{kSeedream, kNanoPro, kNano, kQwen, kQwen, kKontext}));

  // Every model had the same words: the planner's instruction in the picture
  // prompt, the picture's exclusions beside it, no picture without a source.
  for (const auto& [model, body] : posted()) {
    EXPECT_EQ(body["prompt"], gp::image(state, "Make the skin look tired and pale.")) << model;
    EXPECT_EQ(body["negative_prompt"], prompts::text(state, "картинка.избегать")) << model;
    EXPECT_FALSE(body.contains("image_urls") || body.contains("image_url")) << model;
  }
  // The first spending note names the first candidate.
  EXPECT_EQ(notes().front(), fmt::format("сравнение моделей: {}", kSeedream));
  EXPECT_EQ(spend::текущий_потолок(), std::nullopt);  // the run's ceiling is gone with it
  // Judging the pictures leaves nothing in the temporary folder.
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(Compare, TheCeilingStopsTheRunAndNamesWhoWasNotTried) {
  constexpr const char* kFlux = "fal-ai/flux/schnell";
  const std::string gray = picture(pictures, "gray", "jpg");
  for (int i = 1; i <= 4; ++i) fake.file(fmt::format("req-{}.png", i), gray);

  struct Case {
    const char* name;
    std::vector<std::string> models;
    double ceiling;
    std::vector<std::uint64_t> attempts;  // per row
    std::string refused;                  // the model the ceiling refused
    std::string refusal;
    std::string untried;
  };
  const std::string money =
      "сравнение «картинка.рисование»: задача уже стоила {} $ при потолке {} $, и этот "
      "запрос добавил бы ещё {} $";
  // Prices implied by the messages: kSeedream 0.03 $, kNano 0.04 $. In the second case 0.03 + 0.04
  // = 0.07 is spent, and the repeated kSeedream would make 0.10, over 0.08, so only kFlux is
  // untried; in the third, 0.03 is spent and kNano's 0.04 would pass 0.05.
  const Case cases[] = {
      {"below the first price",
       {kSeedream, kNano, kFlux},
       0.01,
       {0},
       kSeedream,
       fmt::format(fmt::runtime(money), "0.00", "0.01", "0.03"),
       "fal-ai/nano-banana/edit, fal-ai/flux/schnell"},
      {"a model listed twice",
       {kSeedream, kNano, kSeedream, kFlux},
       0.08,
       {1, 1, 0},
       kSeedream,
       fmt::format(fmt::runtime(money), "0.07", "0.08", "0.03"),
       kFlux},
      {"the last one",
       {kSeedream, kNano},
       0.05,
       {1, 0},
       kNano,
       fmt::format(fmt::runtime(money), "0.03", "0.05", "0.04"),
       "никого, это был последний"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm.anthropic(fakes::Llm::anthropic_text(analysis("Draw a cat.")));
    // Each case starts from an empty folder and its own planner reply.
    fs::remove_all(folder);
    auto r = run("картинка.рисование", c.models, c.ceiling, 1);
    const auto got = compare::прогнать(*m, r);

    // The refused model gets a row of its own, last, with no file and no price.
    ASSERT_EQ(got.итоги.size(), c.attempts.size());
    for (std::size_t i = 0; i < c.attempts.size(); ++i) EXPECT_EQ(got.итоги[i].попыток, c.attempts[i]) << i;
    const auto& last = got.итоги.back();
    EXPECT_EQ(last.модель, c.refused);
    EXPECT_EQ(last.файл, std::nullopt);
    EXPECT_EQ(last.беда, "не пробовали: " + c.refusal);
    EXPECT_EQ(last.usd, 0);
    EXPECT_EQ(got.остановка,
              fmt::format("кончились деньги на «{}»: {}. Не пробовали: {}", c.refused, c.refusal, c.untried));
    EXPECT_TRUE(fs::exists(folder / "сравнение.json"));
    EXPECT_THAT(read_file(folder / "сравнение.md"), HasSubstr("| `" + c.refused + "` | нет: не пробовали: "));
  }
}

TEST_F(Compare, HugeAttemptCountsDoNotWrapTheCallLimitRound) {
  // 2^63 attempts × 2 models + 1 would wrap to 1 call; the limit saturates
  // instead, and a first result ends each model's attempts.
  const std::string gray = picture(pictures, "gray", "jpg");
  fake.file("req-1.png", gray);
  fake.file("req-2.png", gray);
  llm.anthropic(fakes::Llm::anthropic_text(analysis("Draw a cat.")));
  // 2^63 attempts, so the product with two models overflows.
  const auto c = compare::прогнать(*m, run("картинка.рисование", {kSeedream, kNano}, 2, std::uint64_t{1} << 63));
  EXPECT_EQ(c.остановка, "прошли всех кандидатов");
  // One post per model: each first result ends that model's attempts.
  EXPECT_EQ(fake.posts(), 2u);
  for (const auto& row : c.итоги) EXPECT_EQ(row.попыток, 1u);
}

TEST_F(Compare, TheFigureRoleNeedsASourceAndMostModelsTwoPasses) {
  // Without a source no call is made and nothing is paid, attempt after attempt.
  llm.anthropic(fakes::Llm::anthropic_text(analysis("Make me fuller.", "fuller")));
  // Three attempts each without a source: every attempt throws before any post.
  auto c = compare::прогнать(*m, run("картинка.фигура", {kSeedream, kQwen}, 2, 3));
  EXPECT_EQ(fake.posts(), 0u);
  for (const auto& row : c.итоги) {
    EXPECT_EQ(row.попыток, 3u);
    // The refusal's code 0 shows up in the text.
    EXPECT_EQ(row.беда, "fal ответил 0: правка фигуры делается по фотографии — нужен исходник");
  }
  EXPECT_THAT(read_file(folder / "сравнение.md"),
              HasSubstr("| `fal-ai/qwen-image-edit` | нет: fal ответил 0: правка фигуры делается по фотографии — "
                        "нужен исходник | 3 | 0.000 $ | — |\n"));

  // With one, seedream keeps the face itself; another model gets a second
  // pass on the face model with its result and the source.
  const std::string gray = picture(pictures, "gray", "jpg");
  for (int i = 1; i <= 3; ++i) fake.file(fmt::format("req-{}.png", i), gray);
  llm.anthropic(fakes::Llm::anthropic_text(analysis("Make me fuller.", "fuller")));
  auto r = run("картинка.фигура", {kSeedream, kQwen}, 2, 1);
  // The source needs only the JPEG marker; the family helpers put it under image_urls or
  // image_url.
  r.source = fal::data_uri("\xFF\xD8 source", "image/jpeg");
  c = compare::прогнать(*m, r);
  const auto sent = posted();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, kSeedream);
  EXPECT_EQ(sent[0].second, (Json{{"prompt", gp::image(state, "Make me fuller.")}, {"image_urls", {*r.source}}}));
  EXPECT_EQ(sent[1].first, kQwen);
  EXPECT_EQ(sent[1].second, (Json{{"prompt", gp::image(state, "Make me fuller.")}, {"image_url", *r.source}}));
  EXPECT_EQ(sent[2].first, kNano);
  // The face pass goes to kNano with the first result first and the source second.
  EXPECT_EQ(sent[2].second, (Json{{"prompt", gp::restore_face("Make me fuller.", gp::Тело::Fuller)},
                                  {"image_urls", {fal::data_uri(gray, "image/jpeg"), *r.source}}}));
  EXPECT_THAT(notes(), ElementsAre(fmt::format("сравнение, фигура: {}", kSeedream),
                                   fmt::format("сравнение, фигура: {}", kQwen), "сравнение, лицо обратно"));
  EXPECT_EQ(c.итоги[0].файл, "fal-ai-bytedance-seedream-v4-edit.jpg");
  EXPECT_EQ(c.итоги[1].файл, "fal-ai-qwen-image-edit.jpg");  // named for the candidate, not the face model
  // kQwen's own pass plus kNano's face pass.
  EXPECT_NEAR(c.итоги[1].usd, 0.03 + 0.04, 1e-9);

  // Two passes per attempt: the call limit (attempts × models + 1 = 3) stops
  // the second model's second pass before any money runs out.
  fs::remove_all(folder);
  llm.anthropic(fakes::Llm::anthropic_text(analysis("Make me fuller.", "fuller")));
  r = run("картинка.фигура", {kQwen, kKontext}, 2, 1);
  r.source = fal::data_uri("\xFF\xD8 source", "image/jpeg");
  fake.file("req-4.png", gray);
  fake.file("req-5.png", gray);
  fake.file("req-6.png", gray);
  // kQwen uses calls 1 and 2 and kKontext's first pass call 3, so kKontext's face pass is refused.
  c = compare::прогнать(*m, r);
  // Counts both runs: three posts from the previous run plus three here.
  EXPECT_EQ(fake.posts(), 6u);
  EXPECT_EQ(c.остановка,
            "кончились деньги на «fal-ai/flux-pro/kontext»: сравнение «картинка.фигура»: уже сделано 3 "
            "обращений к моделям — это потолок задачи. Похоже на повтор по кругу, а не на работу. Не "
            "пробовали: никого, это был последний");
  // The refused attempt is not counted, so the row shows 0 attempts yet 0.04 $.
  EXPECT_EQ(c.итоги[1].попыток, 0u);
  EXPECT_NEAR(c.итоги[1].usd, 0.04, 1e-9);  // its first pass went through
}

TEST_F(Compare, AnimationSharesOneFrameAndOneSeed) {
  const std::string plan =
      R"({"style":"visualization","scene":"A knee joint.","motion":"The knee bends slowly","avoid":["bubbles"]})";
  const std::string gray = picture(pictures, "gray", "jpg");
  fake.file("req-1.png", gray);

  // No attempts: no model is called, but the frame is drawn all the same.
  llm.anthropic(fakes::Llm::anthropic_text(plan));
  // Zero attempts skip the candidate loop, so the only post is the frame on the футаж.кадр model.
  auto c = compare::прогнать(*m, run("футаж.оживление", {"fal-ai/pixverse/v6/image-to-video"}, 2, 0));
  EXPECT_EQ(posted_models(), (std::vector<std::string>{"fal-ai/nano-banana-pro"}));
  EXPECT_EQ(posted()[0].second,
            (Json{{"prompt", gp::frame_in("A knee joint.", gp::Стиль::Визуализация)}, {"num_images", 1}}));
  EXPECT_EQ(notes(), (std::vector<std::string>{"сравнение моделей: общий кадр"}));
  EXPECT_EQ(read_file(folder / "общий-кадр.jpg"), gray);
  // A row with neither a file nor a reason, which the table shows as нет результата.
  EXPECT_EQ(c.итоги, (std::vector<compare::Итог>{{"fal-ai/pixverse/v6/image-to-video", 0, 0, 0, {}, {}}}));
  EXPECT_EQ(c.остановка, "прошли всех кандидатов");
  const std::string negative = gp::footage_negative_for(state, "The knee bends slowly", {"bubbles"});
  // The drawn frame's label is the style name and the scene; the guillemets inside make the table
  // show three quoted parts.
  EXPECT_EQ(c.инструкция, fmt::format("{}» · кадр: «Визуализация: A knee joint.» · запреты: «{}",
                                      gp::footage(state, "The knee bends slowly"), negative));
  EXPECT_THAT(read_file(folder / "сравнение.md"),
              HasSubstr("| `fal-ai/pixverse/v6/image-to-video` | нет результата | 0 | 0.000 $ | — |\n"));

  // The person's own picture is the frame; every model gets the same seed
  // where its family takes one.
  llm.anthropic(fakes::Llm::anthropic_text(R"({"motion":"The arm rises","avoid":[]})"));
  // The fake's request numbers carry on from the first run.
  for (int i = 2; i <= 3; ++i) fake.file(fmt::format("req-{}.png", i), gray);
  auto r = run("футаж.оживление", {"fal-ai/pixverse/v6/image-to-video", "fal-ai/veo3.1/fast/image-to-video"}, 2, 1);
  r.source = fal::data_uri("\xFF\xD8 own", "image/jpeg");
  c = compare::прогнать(*m, r);
  const auto sent = posted();
  // One post from the first run plus one per candidate; no frame is drawn when there is a source.
  ASSERT_EQ(sent.size(), 3u);
  const std::string prompt = gp::animate("The arm rises");
  const std::string no = gp::footage_negative_for(state, "The arm rises", {});
  // This family takes the seed.
  EXPECT_EQ(sent[1].second, (Json{{"prompt", prompt},
                                  {"negative_prompt", no},
                                  {"image_url", *r.source},
                                  {"duration", 5},
                                  {"resolution", "720p"},
                                  {"seed", 20260914}}));
  // This family has no seed and its own duration and audio fields.
  EXPECT_EQ(sent[2].second, (Json{{"prompt", prompt},
                                  {"negative_prompt", no},
                                  {"image_url", *r.source},
                                  {"duration", "6s"},
                                  {"resolution", "720p"},
                                  {"generate_audio", false}}));
  EXPECT_EQ(c.инструкция, fmt::format("{}» · кадр: «присланный» · запреты: «{}", prompt, no));
  // The vision model saw the picture inside the data URI.
  EXPECT_THAT(llm.calls().back().body, HasSubstr(fal::data_uri("\xFF\xD8 own", "image/jpeg").substr(23)));
}

TEST_F(Compare, AFrameTheCeilingRefusesFailsTheRun) {
  llm.anthropic(fakes::Llm::anthropic_text(R"({"scene":"A knee.","motion":"It bends"})"));
  // A 0.001 $ ceiling cannot pay for the 0.15 $ frame, so the run fails before any candidate.
  auto e = failure(run("футаж.оживление", {}, 0.001));
  EXPECT_EQ(e.kind(), compare::Error::Kind::Кадр);
  EXPECT_STREQ(e.what(),
               "общий кадр для оживления не нарисовался: сравнение «футаж.оживление»: задача уже стоила 0.00 $ при "
               "потолке 0.00 $, и этот запрос добавил бы ещё 0.15 $");
  EXPECT_FALSE(fs::exists(folder / "сравнение.json"));
  EXPECT_FALSE(fs::exists(folder / "сравнение.md"));
  EXPECT_EQ(fake.posts(), 0u);
}

TEST_F(Compare, AResultThatCannotBeWrittenEndsTheRunASummaryDoesNot) {
  const std::string gray = picture(pictures, "gray", "jpg");
  fake.file("req-1.png", gray);
  fake.file("req-2.png", gray);

  // A folder where the summary should go: the run succeeds without it.
  fs::create_directories(folder / "сравнение.json");
  llm.anthropic(fakes::Llm::anthropic_text(analysis("Draw a cat.")));
  const auto c = compare::прогнать(*m, run("картинка.рисование", {kSeedream}, 2, 1));
  EXPECT_EQ(c.итоги.at(0).файл, "fal-ai-bytedance-seedream-v4-edit.jpg");
  // The Markdown summary is still written and matches the returned table.
  EXPECT_EQ(read_file(folder / "сравнение.md"), compare::таблица(c));

  // A folder where the result should go: the run ends, and no summary is written.
  fs::remove_all(folder);
  // A directory at kNano's result name makes the atomic write fail on the first candidate.
  fs::create_directories(folder / "fal-ai-nano-banana-edit.jpg");
  llm.anthropic(fakes::Llm::anthropic_text(analysis("Draw a cat.")));
  auto e = failure(run("картинка.рисование", {kNano, kSeedream}, 2, 1));
  EXPECT_EQ(e.kind(), compare::Error::Kind::Io);
  EXPECT_THAT(e.what(), testing::StartsWith("файловая система: "));
  EXPECT_FALSE(fs::exists(folder / "сравнение.md"));
  // Counts both runs of this test, one post each.
  EXPECT_EQ(fake.posts(), 2u);  // the second model was never asked
}

TEST_F(Compare, NothingIsCreatedForAnUnknownRoleOrWithoutAKey) {
  auto e = failure(run("картинка.правкa"));  // a Latin "a" at the end
  EXPECT_EQ(e.kind(), compare::Error::Kind::НетРоли);
  EXPECT_STREQ(e.what(), "работа «картинка.правкa» неизвестна — сравнивать нечего");
  // The role is checked before the folder is created.
  EXPECT_FALSE(fs::exists(folder));

  // A key of only spaces counts as no key.
  secrets::set(state, "FAL_KEY", "  ");
  e = failure(run("картинка.правка"));
  EXPECT_EQ(e.kind(), compare::Error::Kind::НетКлюча);
  EXPECT_STREQ(e.what(), "ключ fal не задан");
  EXPECT_FALSE(fs::exists(folder));
  // Neither failure reaches the planner.
  EXPECT_TRUE(llm.calls().empty());
}

TEST(CompareNames, FilesAreNamedByTheirFirstBytes) {
  // Three PNG bytes and twelve bytes ending in WEBP fall short of their size checks and get .bin,
  // as do empty bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF\xD8", "fal-ai-bytedance-seedream-v4-edit.jpg"},
      {"\x89PNG", "fal-ai-bytedance-seedream-v4-edit.png"},
      {"\x89PN", "fal-ai-bytedance-seedream-v4-edit.bin"},
      {std::string("RIFF\0\0\0\0WEBPV", 13), "fal-ai-bytedance-seedream-v4-edit.webp"},
      {std::string("RIFF\0\0\0\0WEBP", 12), "fal-ai-bytedance-seedream-v4-edit.bin"},
      {std::string("\0\0\0\x18"
                   "ftypi",
                   9),
       "fal-ai-bytedance-seedream-v4-edit.mp4"},
      {"", "fal-ai-bytedance-seedream-v4-edit.bin"},
  };
  for (const auto& [bytes, name] : cases) EXPECT_EQ(compare::имя_файла(kSeedream, bytes), name);
  // Every character outside ASCII letters and digits, slash, period and colon among them, becomes
  // a dash.
  EXPECT_EQ(compare::имя_файла("ollama/qwen3.5:9b", "x"), "ollama-qwen3-5-9b.bin");
  // Six Cyrillic letters, a space and é: eight characters, eight dashes.
  EXPECT_EQ(compare::имя_файла("модель é", "x"), "--------.bin");
  EXPECT_EQ(compare::имя_файла("", "x"), ".bin");

  EXPECT_EQ(compare::тип_исходника("\x89PNG\r\n"), "image/png");
  EXPECT_EQ(compare::тип_исходника(std::string("RIFF\0\0\0\0WEBPVP8", 15)), "image/webp");
  // Neither PNG nor WebP falls back to JPEG, and so does a truncated PNG marker.
  EXPECT_EQ(compare::тип_исходника("GIF89a"), "image/jpeg");
  EXPECT_EQ(compare::тип_исходника("\x89PN"), "image/jpeg");
}

TEST(CompareNames, CandidatesInCatalogueOrder) {
  EXPECT_EQ(compare::кандидаты("картинка.лицо-обратно"),
            (std::vector<std::string>{"fal-ai/nano-banana/edit", "fal-ai/nano-banana-pro/edit"}));
  // An empty model id in the catalogue is kept as a candidate.
  EXPECT_EQ(compare::кандидаты("разговор.запасная"),
            (std::vector<std::string>{"anthropic/claude-haiku-4-5", "anthropic/claude-sonnet-5", ""}));
  // A text that is no task key gives no candidates.
  EXPECT_TRUE(compare::кандидаты("нет.такой").empty());
}

TEST(CompareTable, ReasonsKeepToOneCellOfAtMostEightyCharacters) {
  const auto zh = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ж";
    return s;
  };
  // The request's line break stays in the heading; only reason cells are flattened.
  compare::Сравнение c{"р", "строка 1\nстрока 2", "i", {}, 0, "прошли всех кандидатов"};
  c.итоги.push_back({"a", 1, 0.5, 3, "a.jpg", std::nullopt});
  // A pipe and a CR LF pair, each turned into one space.
  c.итоги.push_back({"b", 2, 0.25, 0, std::nullopt, "первая|строка\r\nвторая"});
  // Exactly 80 characters, kept whole.
  c.итоги.push_back({"c", 1, 0, 0, std::nullopt, std::string(80, 'x')});
  // 81 code points of mixed byte width, cut to 77 plus an ellipsis without splitting a two-byte
  // letter.
  c.итоги.push_back({"d", 1, 0, 0, std::nullopt, std::string(40, 'x') + zh(41)});
  c.usd = 0.75;
  EXPECT_EQ(
      compare::таблица(c),
      "# Сравнение: р\n\nСлова человека: «строка 1\nстрока 2»\n\nУшло в модели (перевод, один на всех): «i»\n\n"
      "| Модель | Исход | Попыток | Цена | Файл |\n|---|---|---|---|---|\n"
      "| `a` | получилось | 1 | 0.500 $ | a.jpg |\n"
      "| `b` | нет: первая строка вторая | 2 | 0.250 $ | — |\n"
      "| `c` | нет: " +
          std::string(80, 'x') +
          " | 1 | 0.000 $ | — |\n"
          "| `d` | нет: " +
          std::string(40, 'x') + zh(37) +
          "… | 1 | 0.000 $ | — |\n"
          "\nВсего потрачено: 0.750 $. Остановка: прошли всех кандидатов.\n\n"
          "Что здесь есть и чего нет: это одинаковые условия и записанная цена. Какой результат годится — решает "
          "человек, который смотрит на файлы; для медицинских снимков это врач. Строки без результата — тоже ответ: "
          "модель, отвергающая заказ по контенту, не станет production-профилем.\n");
}

}  // namespace workshop_compare_test
