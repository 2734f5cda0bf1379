// Guest jobs against the fake fal queue and the fake language models: what
// each job submits (model, fields, seed), what it books, and how refusals end.
#include "dedivu_duze/telegram/production.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "dedivu_duze/telegram/prompts.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/llm.hpp"
#include "support/testsupport.hpp"

namespace {

using namespace testsupport;
namespace gb = dedivu_duze::guestbot;
namespace gp = dedivu_duze::guestprompt;
namespace fal = dedivu_duze::fal;
namespace spend = dedivu_duze::spend;
namespace models = dedivu_duze::models;
namespace prompts = dedivu_duze::prompts;
namespace secrets = dedivu_duze::secrets;
using common::json::Json;
using fakes::Reply;
using gb::JobKind;
using gb::JobResult;

const std::string kPhoto = "\xff\xd8\xff\xe0 a guest's photo";
const std::string kPhotoUri = fal::data_uri(kPhoto, "image/jpeg");

const std::string kFrameRefused = "модель отказалась рисовать этот кадр даже мягкими словами. Попробуйте описать иначе";
const std::string kVideoRefused =
    "модель отказалась оживлять этот кадр даже мягкими словами. Кадр готов — попробуйте описать движение иначе";
const std::string kPolicy = R"({"detail":[{"type":"content_policy_violation"}]})";

// One submission as the fake saw it and the ledger booked it.
struct Sent {
  std::string model;
  Json body;
  std::string note;
  spend::Source source = spend::Source::Chat;
};

class Production : public testing::Test {
 protected:
  void SetUp() override {
    secrets::set("FAL_KEY", "fal-key");
    secrets::set("ANTHROPIC_API_KEY", "a-key");
  }

  // Fresh fakes for one job: requests are numbered from req-1 again.
  void fresh() {
    fake = std::make_unique<fakes::FalQueue>();
    llm = std::make_unique<fakes::Llm>();
    for (int i = 1; i <= 8; ++i) fake->file(fmt::format("req-{}.png", i), fmt::format("result {}", i));
    m = std::make_unique<gb::Мастерская>(gb::Мастерская{
        fal::queue(state, fake->endpoint()), {state, llm->endpoint(), llm->endpoint()}, state / "runtime", temp});
    booked = spend::since(0).size();
  }

  void choose(const Json& choices) { models::keep_all(state, choices); }

  // A submission accepted as request `id` (the fake numbers only those it answers itself).
  Reply accepted(const std::string& id) const {
    std::string base = fake->endpoint() + "/requests/" + id;
    return {200, Json{{"request_id", id}, {"status_url", base + "/status"}, {"response_url", base}}.dump()};
  }
  std::string file_url(const std::string& id) const { return fake->endpoint() + "/files/" + id + ".png"; }

  // Every submission's model and body, in the order made.
  std::vector<std::pair<std::string, Json>> posted() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& c : fake->calls())
      if (c.method == "POST") out.emplace_back(c.path.substr(1), Json::parse(c.body));
    return out;
  }
  std::vector<Json> posted_bodies() const {
    std::vector<Json> out;
    for (auto& [model, body] : posted()) out.push_back(body);
    return out;
  }
  // The ledger's submission lines of this job.
  std::vector<spend::Entry> booked_lines() const {
    std::vector<spend::Entry> out;
    auto all = spend::since(0);
    for (std::size_t i = booked; i < all.size(); ++i)
      if (all[i].state == spend::State::Unknown) out.push_back(all[i]);
    return out;
  }
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& c : fake->calls())
      if (c.method == "GET" && c.path.starts_with("/files/")) out.push_back(c.path);
    return out;
  }

  JobResult make(JobKind kind, const std::optional<std::string>& source, std::string_view request) {
    gb::Source s = source ? std::make_shared<const gb::Исходник>(*source) : nullptr;
    return gb::сделать(*m, kind, s, request);
  }
  std::string failure(JobKind kind, const std::optional<std::string>& source, std::string_view request) {
    try {
      auto r = make(kind, source, request);
      ADD_FAILURE() << "made " << r.content;
      return {};
    } catch (const gb::Неудача& e) {
      return e.what();
    }
  }

  void TearDown() override { EXPECT_TRUE(fs::is_empty(temp)) << "a working folder was left behind"; }

  TempDir dir;
  fs::path state = dir / "state";
  fs::path temp = [this] {
    fs::create_directories(dir / "tmp");
    return dir / "tmp";
  }();
  EnvGuard state_env{"AMBREL_STATE_DIR", state.string()};
  EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  EnvGuard mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  std::unique_ptr<fakes::FalQueue> fake;
  std::unique_ptr<fakes::Llm> llm;
  std::unique_ptr<gb::Мастерская> m;
  std::size_t booked = 0;
};

TEST_F(Production, Pictures) {
  const std::string avoid = prompts::text(state, "картинка.избегать");
  const std::string url_source = "https://example.org/photo.jpg";
  auto analysis = [](const char* kind, const char* instruction, const char* body) {
    return Json{{"kind", kind}, {"instruction", instruction}, {"body", body}}.dump();
  };
  struct Case {
    const char* name;
    Json choices;
    std::optional<std::string> source;
    std::string answer;  // the analysis model's reply; empty: none scripted
    std::vector<Sent> expected;
    std::string result;  // the picture, or the failure text
    bool fails = false;
  };
  const std::string slimmer = "Make me slimmer";
  std::vector<Case> cases = {
      {"from nothing",
       Json::object(),
       std::nullopt,
       "",
       {{"fal-ai/flux/schnell", {{"prompt", "кот на луне "}, {"negative_prompt", avoid}}, "картинка гостю",
         spend::Source::Images}},
       "result 1"},
      {"other",
       Json::object(),
       kPhotoUri,
       analysis("other", "Draw a hat on the table.", "none"),
       {{"fal-ai/bytedance/seedream/v4/edit",
         {{"prompt", gp::edit(state, "Draw a hat on the table.")}, {"image_urls", {kPhotoUri}}},
         "картинка гостю",
         spend::Source::Images}},
       "result 1"},
      {"person without a body change, source not a data URI",
       {{"картинка.правка", "fal-ai/flux-pro/kontext"}},
       url_source,
       analysis("person", "Add a smile", "none"),
       {{"fal-ai/flux-pro/kontext",
         {{"prompt", gp::image(state, "Add a smile") + ". Avoid: " + avoid}, {"image_url", url_source}},
         "картинка гостю",
         spend::Source::Images}},
       "result 1"},
      {"body change on seedream",
       Json::object(),
       kPhotoUri,
       analysis("person", slimmer.c_str(), "slimmer"),
       {{"fal-ai/bytedance/seedream/v4/edit",
         {{"prompt", gp::image(state, slimmer)}, {"image_urls", {kPhotoUri}}},
         "фигура гостю",
         spend::Source::Images}},
       "result 1"},
      {"body change, then the face back",
       {{"картинка.фигура", "fal-ai/flux-pro/kontext"}},
       kPhotoUri,
       analysis("person", slimmer.c_str(), "slimmer"),
       {{"fal-ai/flux-pro/kontext",
         {{"prompt", gp::image(state, slimmer)}, {"image_url", kPhotoUri}},
         "фигура гостю",
         spend::Source::Images},
        {"fal-ai/nano-banana/edit",
         {{"prompt", gp::restore_face(slimmer, gp::Тело::Slimmer)},
          {"image_urls", {fal::data_uri("result 1", "image/jpeg"), kPhotoUri}}},
         "лицо обратно",
         spend::Source::Images}},
       "result 2"},
      {"face back on a one-picture model",
       {{"картинка.фигура", "fal-ai/flux-pro/kontext"}, {"картинка.лицо-обратно", "fal-ai/flux-pro/kontext/max"}},
       kPhotoUri,
       analysis("person", slimmer.c_str(), "slimmer"),
       {{"fal-ai/flux-pro/kontext",
         {{"prompt", gp::image(state, slimmer)}, {"image_url", kPhotoUri}},
         "фигура гостю",
         spend::Source::Images}},
       "модель «fal-ai/flux-pro/kontext/max» берёт одну картинку, а нужно 2. Для второго прохода правки выберите "
       "модель, принимающую несколько",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Json reset = Json::object();
    for (const auto& k : {"картинка.правка", "картинка.фигура", "картинка.лицо-обратно"}) reset[k] = "";
    choose(reset);
    choose(c.choices);
    if (!c.answer.empty()) llm->anthropic(fakes::Llm::anthropic_text(c.answer));
    if (c.fails) {
      EXPECT_EQ(failure(JobKind::Картинка, c.source, "кот на луне "), c.result);
    } else {
      EXPECT_EQ(make(JobKind::Картинка, c.source, "кот на луне "), (JobResult{JobResult::Kind::Picture, c.result}));
    }
    auto got = posted();
    auto lines = booked_lines();
    ASSERT_EQ(got.size(), c.expected.size());
    ASSERT_EQ(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.expected[i].model) << i;
      EXPECT_EQ(got[i].second, c.expected[i].body) << i;
      EXPECT_EQ(lines[i].model, c.expected[i].model) << i;
      EXPECT_EQ(lines[i].note, c.expected[i].note) << i;
      EXPECT_EQ(lines[i].source, c.expected[i].source) << i;
    }
    // The analysis saw the photo only when it was a file.
    if (c.source) {
      ASSERT_FALSE(llm->calls().empty());
      bool saw_picture = !Json::parse(llm->calls()[0].body)["messages"][0]["content"].is_string();
      EXPECT_EQ(saw_picture, *c.source == kPhotoUri);
    }
  }
}

TEST_F(Production, RequestKeysGoOutSorted) {
  fresh();
  make(JobKind::Картинка, std::nullopt, "кот");
  auto body = fake->calls().front().body;
  EXPECT_LT(body.find("\"negative_prompt\""), body.find("\"prompt\""));
}

TEST_F(Production, Footage) {
  choose({{"футаж.оживление", "fal-ai/pixverse/v5/image-to-video"}, {"футаж.кадр", "fal-ai/nano-banana-pro"}});
  // No planner answers: scene and motion are the request's own words.
  const std::string r = "Blood flows through a torn vessel.";
  const std::string soft = gp::softer(r);
  auto V = [&](std::string_view motion, bool own, const std::string& start) {
    return Json{{"prompt", own ? gp::animate(motion) : gp::footage(state, motion)},
                {"negative_prompt", gp::footage_negative_for(state, motion, {})},
                {"image_url", start},
                {"duration", 5},
                {"resolution", "720p"}};
  };
  auto F = [&](std::string_view scene) {
    return Json{{"prompt", gp::frame_in(scene, gp::Стиль::Фото)}, {"num_images", 1}};
  };
  const Reply policy{422, kPolicy};
  const Reply other{400, R"({"detail":"bad size"})"};
  const std::string refused = fal::Error::refused(400, R"({"detail":"bad size"})").what();
  struct Case {
    const char* name;
    bool own_frame;
    // Scripted answers to the first submissions: a refusal, or accepted under the id given.
    std::vector<std::variant<Reply, std::string>> answers;
    std::vector<Json> bodies;                                // every submission, seeds left out
    std::vector<std::string> notes;                          // of those booked
    std::string outcome;                                     // the video's bytes, or the failure text
    bool fails = false;
  };
  // A generated frame's start picture is written as its request id here and
  // made the URL on the case's own fake below.
  auto url = [](const char* id) { return std::string(id); };
  std::vector<Case> cases = {
      {"generated frame", false, {}, {F(r), V(r, false, url("req-1"))}, {"кадр футажа", "футаж гостю"}, "result 2"},
      {"frame refused for content policy", false, {policy}, {F(r), F(soft), V(r, false, url("req-1"))},
       {"кадр футажа", "футаж гостю"}, "result 2"},
      {"frame refused twice", false, {policy, other}, {F(r), F(soft)}, {}, kFrameRefused, true},
      {"frame refused otherwise", false, {other}, {F(r)}, {}, refused, true},
      {"video refused for content policy", false, {std::string("req-100"), policy},
       {F(r), V(r, false, url("req-100")), V(soft, false, url("req-100"))},
       {"кадр футажа", "футаж гостю, мягкими словами"}, "result 1"},
      {"own frame", true, {}, {V(r, true, kPhotoUri)}, {"футаж гостю"}, "result 1"},
      {"own frame refused twice", true, {policy, policy}, {V(r, true, kPhotoUri), V(soft, true, kPhotoUri)}, {},
       kVideoRefused, true},
      {"own frame refused otherwise", true, {other}, {V(r, true, kPhotoUri)}, {}, refused, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (auto& b : c.bodies)  // a generated frame's id becomes its URL on this fake
      if (b.contains("image_url") && !b["image_url"].get<std::string>().starts_with("data:"))
        b["image_url"] = file_url(b["image_url"].get<std::string>());
    for (const auto& a : c.answers) {
      if (const Reply* reply = std::get_if<Reply>(&a)) fake->submission(*reply);
      else fake->submission(accepted(std::get<std::string>(a)));
    }
    std::optional<std::string> source;
    if (c.own_frame) source = kPhotoUri;
    if (c.fails) {
      EXPECT_EQ(failure(JobKind::Футаж, source, r), c.outcome);
    } else {
      EXPECT_EQ(make(JobKind::Футаж, source, r), (JobResult{JobResult::Kind::Video, c.outcome}));
    }
    std::vector<Json> bodies = posted_bodies();
    std::optional<std::uint64_t> seed;
    for (auto& b : bodies) {
      if (!b.contains("seed")) continue;  // a frame
      auto s = b["seed"].get<std::uint64_t>();
      EXPECT_LE(s, 0x7fffffffu);
      if (seed) EXPECT_EQ(s, *seed) << "the softer try keeps the seed";
      seed = s;
      b.erase("seed");
    }
    EXPECT_EQ(bodies, c.bodies);
    std::vector<std::string> notes;
    for (const auto& e : booked_lines()) {
      notes.push_back(e.note);
      EXPECT_EQ(e.source, spend::Source::Footage);
    }
    EXPECT_EQ(notes, c.notes);
    // Only the video is fetched: a generated frame goes to the video model by its URL.
    EXPECT_EQ(fetched().size(), c.fails ? 0u : 1u);
  }
}

TEST_F(Production, RemakeAndMannerNeedTheirSource) {
  fresh();
  EXPECT_EQ(failure(JobKind::Переделка, std::nullopt, "сделай ночь"), "для переделки нужно само видео");
  EXPECT_EQ(failure(JobKind::ФутажВМанере, std::nullopt, "так же"), "для съёмки в манере нужен сам ролик-образец");
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(Production, TextEdit) {
  fresh();
  llm->anthropic(fakes::Llm::anthropic_text("Готовый текст."));
  EXPECT_EQ(make(JobKind::Текст, std::nullopt, "текст с ашипками"), (JobResult{JobResult::Kind::Text, "Готовый текст."}));
  auto body = Json::parse(llm->calls().at(0).body);
  EXPECT_EQ(body["system"],
            "Ты редактор. Тебе дают текст, написанный не носителем языка.\n\nВерни тот же текст по-русски: грамотно, "
            "связно, с абзацами и без канцелярита.\n\nПравила:\n— смысл не меняй и ничего не добавляй от себя;\n— "
            "если в тексте список — оставь списком;\n— не объясняй, что ты сделал, и не здоровайся: в ответе только "
            "готовый текст.");
  // A kind past the last is a text edit too; the language model's failure is the job's.
  std::string failed = failure(static_cast<JobKind>(9), std::nullopt, "текст");
  EXPECT_FALSE(failed.empty());
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(Production, EveryKindNeedsTheFalKey) {
  secrets::remove("FAL_KEY");
  for (int kind = 0; kind <= 5; ++kind) {
    fresh();
    EXPECT_EQ(failure(static_cast<JobKind>(kind), kPhotoUri, "что-нибудь"), "ключ fal не задан") << kind;
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(llm->calls().empty());
  }
}

TEST_F(Production, TheCeilingRefusesTheNextCall) {
  fresh();
  auto task = spend::Задача::начать("работа 7", 2.0, 6);
  for (int i = 0; i < 6; ++i) {
    fake->file(fmt::format("req-{}.png", i + 1), "p");
    make(JobKind::Картинка, std::nullopt, "кот");
  }
  auto refusal = spend::потолок_задачи(fal::price("fal-ai/flux/schnell"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(failure(JobKind::Картинка, std::nullopt, "кот"), fal::Error::over_budget(*refusal).what());
  EXPECT_EQ(fake->posts(), 6u);
}

}  // namespace
