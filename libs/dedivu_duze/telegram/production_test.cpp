// Guest jobs against the fake fal queue and the fake language models: what
// each job submits (model, fields, seed), what it books, and how refusals end.
#include "dedivu_duze/telegram/production.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/hex.hpp"

#include "dedivu_duze/media/ffmpeg.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/models.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "dedivu_duze/workshop/prompts.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/llm.hpp"
#include "support/testsupport.hpp"

namespace telegram_production_test {

using namespace testsupport;
using namespace std::chrono_literals;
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

// Raw photo bytes. The tests pass a photo only in its data URI form.
const std::string kPhoto = "\xff\xd8\xff\xe0 a guest's photo";
// A data URI source is the case in which the picture analysis gets to see the photo.
const std::string kPhotoUri = fal::data_uri(kPhoto, "image/jpeg");

// Expected guest text when the bought first frame is refused again after the softer wording.
const std::string kFrameRefused = "модель отказалась рисовать этот кадр даже мягкими словами. Попробуйте описать иначе";
// Must match kVideoRefused in production.cpp word for word.
const std::string kVideoRefused =
    "модель отказалась оживлять этот кадр даже мягкими словами. Кадр готов — попробуйте описать движение иначе";
// Its detail type contains "content_policy", the substring футаж checks before retrying.
const std::string kPolicy = R"({"detail":[{"type":"content_policy_violation"}]})";

// One submission as the fake saw it and the ledger booked it.
struct Sent {
  std::string model;
  Json body;
  std::string note;
  // Defaults to Chat, so an expectation that forgets its source cannot match the Images or Footage
  // lines production books.
  spend::Source source = spend::Source::Chat;
};

class Production : public testing::Test {
 protected:
  void SetUp() override {
    // EveryKindNeedsTheFalKey removes this key again to check the failure.
    secrets::set(state, "FAL_KEY", "fal-key");
    secrets::set(state, "ANTHROPIC_API_KEY", "a-key");
  }

  // Fresh fakes for one job: requests are numbered from req-1 again.
  void fresh() {
    // New fakes per job so request ids and scripted answers start over.
    fake = std::make_unique<fakes::FalQueue>();
    llm = std::make_unique<fakes::Llm>();
    // Serves "result N" for request req-N. For example, the second purchase a job makes downloads
    // as "result 2".
    for (int i = 1; i <= 8; ++i) fake->file(fmt::format("req-{}.png", i), fmt::format("result {}", i));
    m = std::make_unique<gb::Мастерская>(gb::Мастерская{fal::Queue{state, fake->endpoint(), 1ms, http.factory()},
                                                        {state, llm->endpoint(), llm->endpoint(), http.factory()},
                                                        state / "runtime",
                                                        temp});
    // The ledger's length before the job. booked_lines counts only entries past it.
    booked = spend::since(spend::path(state), 0).size();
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
    auto all = spend::since(spend::path(state), 0);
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
    // A present source becomes a shared Исходник, an absent one a null Source.
    gb::Source s = source ? std::make_shared<const gb::Исходник>(*source) : nullptr;
    return gb::сделать(*m, kind, s, request);
  }
  // Returns the Неудача text, or records a test failure and returns empty when the job succeeds.
  std::string failure(JobKind kind, const std::optional<std::string>& source, std::string_view request) {
    try {
      auto r = make(kind, source, request);
      ADD_FAILURE() << "made " << r.content;
      return {};
    } catch (const gb::Неудача& e) {
      return e.what();
    }
  }

  // Media made by Debian's ffmpeg from lavfi sources, small and short.
  std::string made(const std::string& name, std::vector<std::string> args) {
    const fs::path out = dir / "made" / name;
    fs::create_directories(out.parent_path());
    // Quiet, overwrite-enabled flags go first and the output path goes last, as ffmpeg expects.
    args.insert(args.begin(), {"-v", "error", "-y"});
    args.push_back(out.string());
    auto r = dedivu_duze::ffmpeg::run(dir / "no-runtime", args, dedivu_duze::ffmpeg::kClipLimit);
    EXPECT_TRUE(r.succeeded()) << name << ": " << r.err;
    return read_file(out);
  }
  std::string clip(const std::string& name, double seconds, const std::string& size, bool sound = false) {
    std::string d = fmt::format("{}", seconds);
    // Test pattern at four frames a second for `seconds`. With `sound`, a sine track of the same
    // length is added and coded as AAC.
    std::vector<std::string> args = {"-f", "lavfi", "-i", fmt::format("testsrc=s={}:r=4:d={}", size, d)};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=d=" + d, "-c:a", "aac"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    return made(name, args);
  }
  struct Probe {
    std::string streams;  // the stream kinds, one per line
    double seconds = 0;
    int height = 0;
  };
  Probe probe(const std::string& bytes) {
    const fs::path file = dir / "probe.mp4";
    write_file(file, bytes);
    auto entry = [&](const char* what) {
      return run({"ffprobe", "-v", "error", "-show_entries", what, "-of", "csv=p=0", file.string()}).out;
    };
    // Each entry is ffprobe's CSV output. With an audio stream, the stream kinds come one per
    // line.
    Probe p{entry("stream=codec_type"), std::stod(entry("format=duration")), 0};
    auto h = entry("stream=height");
    p.height = std::stoi(h);
    return p;
  }

  // Every job, including the failing ones, must remove the working folders it made.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(temp)) << "a working folder was left behind"; }

  TempDir dir;
  fs::path state = dir / "state";
  // Created while the fixture is built, so the workshop always gets an existing folder.
  fs::path temp = [this] {
    fs::create_directories(dir / "tmp");
    return dir / "tmp";
  }();
  const dedivu_duze::net::Http http{std::nullopt, state / "ambrel.json"};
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
  // A scripted reply of the picture analysis model, giving kind, instruction and body change.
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
  // Cases cover a picture from text, a plain edit, an edit with a plain URL source, a body change
  // kept as is on the default model, and a body change followed by a face fix. The last case fails
  // only after its first purchase, so it still expects one booked line.
  std::vector<Case> cases = {
      {"from nothing",
       Json::object(),
       std::nullopt,
       "",
       {{"fal-ai/flux/schnell",
         {{"prompt", "кот на луне "}, {"negative_prompt", avoid}},
         "картинка гостю",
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
    // Earlier cases' choices would otherwise carry over. Empty strings bring back the defaults.
    for (const auto& k : {"картинка.правка", "картинка.фигура", "картинка.лицо-обратно"}) reset[k] = "";
    choose(reset);
    choose(c.choices);
    // No scripted answer is needed when there is no source, because no analysis is made then.
    if (!c.answer.empty()) llm->anthropic(fakes::Llm::anthropic_text(c.answer));
    if (c.fails) {
      EXPECT_EQ(failure(JobKind::Картинка, c.source, "кот на луне "), c.result);
    } else {
      EXPECT_EQ(make(JobKind::Картинка, c.source, "кот на луне "), (JobResult{JobResult::Kind::Picture, c.result}));
    }
    auto got = posted();
    auto lines = booked_lines();
    ASSERT_EQ(got.size(), c.expected.size());
    // Posts and booked lines must match one to one, including the purchase made before a failure.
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
      // A string content means text only. A list of blocks means the photo was attached.
      bool saw_picture = !Json::parse(llm->calls()[0].body)["messages"][0]["content"].is_string();
      EXPECT_EQ(saw_picture, *c.source == kPhotoUri);
    }
  }
}

TEST_F(Production, RequestKeysGoOutSorted) {
  fresh();
  make(JobKind::Картинка, std::nullopt, "кот");
  auto body = fake->calls().front().body;
  // The serialized body lists negative_prompt before prompt, so keys go out in sorted order rather
  // than insertion order.
  EXPECT_LT(body.find("\"negative_prompt\""), body.find("\"prompt\""));
}

TEST_F(Production, Footage) {
  choose({{"футаж.оживление", "fal-ai/pixverse/v5/image-to-video"}, {"футаж.кадр", "fal-ai/nano-banana-pro"}});
  // No planner answers: scene and motion are the request's own words.
  const std::string r = "Blood flows through a torn vessel.";
  const std::string soft = gp::softer(r);
  // Expected video body without its seed, which is checked and removed separately in the loop.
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
  // The text a non-policy refusal becomes, reaching the guest unchanged.
  const std::string refused = fal::Error::refused(400, R"({"detail":"bad size"})").what();
  struct Case {
    const char* name;
    bool own_frame;
    // Scripted answers to the first submissions: a refusal, or accepted under the id given.
    std::vector<std::variant<Reply, std::string>> answers;
    std::vector<Json> bodies;        // every submission, seeds left out
    std::vector<std::string> notes;  // of those booked
    std::string outcome;             // the video's bytes, or the failure text
    bool fails = false;
  };
  // A generated frame's start picture is written as its request id here and
  // made the URL on the case's own fake below.
  auto url = [](const char* id) { return std::string(id); };
  // In "video refused for content policy", the frame is accepted as req-100 and the first video is
  // refused. The softer video is then answered by the fake itself as req-1, hence "result 1".
  std::vector<Case> cases = {
      {"generated frame", false, {}, {F(r), V(r, false, url("req-1"))}, {"кадр футажа", "футаж гостю"}, "result 2"},
      {"frame refused for content policy",
       false,
       {policy},
       {F(r), F(soft), V(r, false, url("req-1"))},
       {"кадр футажа", "футаж гостю"},
       "result 2"},
      {"frame refused twice", false, {policy, other}, {F(r), F(soft)}, {}, kFrameRefused, true},
      {"frame refused otherwise", false, {other}, {F(r)}, {}, refused, true},
      {"video refused for content policy",
       false,
       {std::string("req-100"), policy},
       {F(r), V(r, false, url("req-100")), V(soft, false, url("req-100"))},
       {"кадр футажа", "футаж гостю, мягкими словами"},
       "result 1"},
      {"own frame", true, {}, {V(r, true, kPhotoUri)}, {"футаж гостю"}, "result 1"},
      {"own frame refused twice",
       true,
       {policy, policy},
       {V(r, true, kPhotoUri), V(soft, true, kPhotoUri)},
       {},
       kVideoRefused,
       true},
      {"own frame refused otherwise", true, {other}, {V(r, true, kPhotoUri)}, {}, refused, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (auto& b : c.bodies)  // a generated frame's id becomes its URL on this fake
      if (b.contains("image_url") && !b["image_url"].get<std::string>().starts_with("data:"))
        b["image_url"] = file_url(b["image_url"].get<std::string>());
    // Scripted answers cover the first submissions in order. Later ones are accepted and numbered
    // by the fake.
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
    // Only video bodies carry a seed. All of them in one job must share it, and it is removed
    // before the bodies are compared.
    for (auto& b : bodies) {
      if (!b.contains("seed")) continue;  // a frame
      auto s = b["seed"].get<std::uint64_t>();
      EXPECT_LE(s, 0x7fffffffu);
      if (seed) {
        EXPECT_EQ(s, *seed) << "the softer try keeps the seed";
      }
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
  // Both sources are checked before fal is called.
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(Production, TextEdit) {
  fresh();
  llm->anthropic(fakes::Llm::anthropic_text("Готовый текст."));
  EXPECT_EQ(make(JobKind::Текст, std::nullopt, "текст с ашипками"),
            (JobResult{JobResult::Kind::Text, "Готовый текст."}));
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
  secrets::remove(state, "FAL_KEY");
  // Kinds 0 to 5 include one past the last, which is handled as a text edit.
  for (int kind = 0; kind <= 5; ++kind) {
    fresh();
    EXPECT_EQ(failure(static_cast<JobKind>(kind), kPhotoUri, "что-нибудь"), "ключ fal не задан") << kind;
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(llm->calls().empty());
  }
}

TEST_F(Production, TheCeilingRefusesTheNextCall) {
  fresh();
  // A task ceiling is opened on this thread before the jobs, so each purchase counts against it.
  auto task = spend::Задача::начать("работа 7", 2.0, 6);
  for (int i = 0; i < 6; ++i) {
    // Files are re-added for each id so the six jobs on one fake can each download.
    fake->file(fmt::format("req-{}.png", i + 1), "p");
    make(JobKind::Картинка, std::nullopt, "кот");
  }
  auto refusal = spend::потолок_задачи(fal::price("fal-ai/flux/schnell"));
  ASSERT_TRUE(refusal);
  // The seventh job is refused by the ceiling with the same text the ceiling check gives here, and
  // it never posts, so exactly six posts are seen.
  EXPECT_EQ(failure(JobKind::Картинка, std::nullopt, "кот"), fal::Error::over_budget(*refusal).what());
  EXPECT_EQ(fake->posts(), 6u);
}

TEST_F(Production, RemakeGetsTheSourcesSoundBack) {
  fresh();
  const std::string source = fal::data_uri(clip("source.mp4", 2, "32x32", true), "video/mp4");
  // The remade clip has no audio, so any sound in the result must come from the source.
  const std::string silent = clip("remade.mp4", 2, "32x32");
  fake->file("req-1.png", silent);
  auto remade = make(JobKind::Переделка, source, "сделай ночь");
  EXPECT_EQ(remade.kind, JobResult::Kind::Video);
  // The result has both a video and an audio stream, so the source's sound was put back.
  EXPECT_EQ(probe(remade.content).streams, "video\naudio\n");
  auto got = posted();
  ASSERT_EQ(got.size(), 1u);
  // The default remake model when none is chosen.
  EXPECT_EQ(got[0].first, "google/gemini-omni-flash/edit");
  // No planner answers: the instruction is the request's own words.
  EXPECT_EQ(got[0].second, (Json{{"prompt", gp::restyle(state, "сделай ночь")}, {"video_url", source}}));
  auto lines = booked_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].note, "переделка видео гостю");
  EXPECT_EQ(lines[0].source, spend::Source::Footage);
}

TEST_F(Production, MannerByAReferenceModel) {
  // The padding must be trimmed before the request reaches the frame prompt.
  const std::string request = "  Кот идёт по крыше  ";
  const std::string asked =
      "Кот идёт по крыше\n\nДвижение и работа камеры будут взяты из присланного ролика-образца. В motion опиши "
      "только, что именно движется и как это выглядит, без слов о камере.";
  struct Case {
    const char* name;
    double seconds;
    const char* size;
    double sent_at_most;
    int sent_height;
    std::string failure;
  };
  // A clip that is too short fails before fal is called. A long clip is sent cut to about fifteen
  // seconds. A 1920-high clip is sent 720 high, and a 360-high clip keeps its height.
  const Case cases[] = {
      {"too short", 1.5, "32x32", 0, 0, "ролик-образец короче двух секунд (1.5 с) — движения в нём не разглядеть"},
      {"long", 40, "32x32", 15.1, 32, ""},
      {"tall", 3, "36x1920", 3.1, 720, ""},
      {"small", 3, "64x360", 3.1, 360, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::string sample = fal::data_uri(clip(fmt::format("{}.mp4", c.name), c.seconds, c.size, true), "video/mp4");
    if (!c.failure.empty()) {
      EXPECT_EQ(failure(JobKind::ФутажВМанере, sample, request), c.failure);
      EXPECT_TRUE(fake->calls().empty());
      continue;
    }
    EXPECT_EQ(make(JobKind::ФутажВМанере, sample, request), (JobResult{JobResult::Kind::Video, "result 2"}));
    auto got = posted();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "fal-ai/nano-banana-pro");
    EXPECT_EQ(got[0].second, (Json{{"prompt", gp::frame_in(asked, gp::Стиль::Фото)}, {"num_images", 1}}));
    EXPECT_EQ(got[1].first, "minimax/h3-max/reference-to-video");
    Json body = got[1].second;
    ASSERT_TRUE(body["seed"].is_number_unsigned());
    EXPECT_LE(body["seed"].get<std::uint64_t>(), 0x7fffffffu);
    // The sample is sent as a video data URI, so it is checked separately from the other fields.
    std::string motion = body["reference_video_urls"].at(0).get<std::string>();
    ASSERT_TRUE(motion.starts_with("data:video/mp4;base64,"));
    body.erase("seed");
    body.erase("reference_video_urls");
    gp::Съёмка plan{asked, asked, {}, gp::Стиль::Фото};
    EXPECT_EQ(body, (Json{{"prompt", gp::по_образцу(plan)},
                          {"duration", 5},
                          {"resolution", "768P"},
                          {"prompt_expansion_mode", "disabled"},
                          {"aspect_ratio", "adaptive"},
                          {"reference_image_urls", {file_url("req-1")}}}));
    // Decodes the base64 part after the comma to probe what was actually sent.
    auto sent = probe(fal::from_base64(motion.substr(motion.find(',') + 1)));
    EXPECT_EQ(sent.streams, "video\n") << "the sample goes without its sound";
    EXPECT_LE(sent.seconds, c.sent_at_most);
    EXPECT_EQ(sent.height, c.sent_height);
    std::vector<std::string> notes;
    for (const auto& e : booked_lines()) notes.push_back(e.note);
    EXPECT_EQ(notes, (std::vector<std::string>{"кадр футажа по образцу", "футаж по образцу"}));
    // Only the video is downloaded. The bought frame reaches the video model as a URL.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/files/req-2.png"}));
  }
}

TEST_F(Production, MannerDescribedFromThreeFrames) {
  choose({{"футаж.по-образцу", "fal-ai/kling-video/v2/image-to-video"}});
  // Frame counts of the extraction, and the frames the vision model is shown.
  const std::pair<double, std::vector<std::size_t>> cases[] = {{14, {0, 6, 11}}, {3.5, {0, 2, 3}}};
  for (const auto& [seconds, shown] : cases) {
    SCOPED_TRACE(seconds);
    fresh();
    const std::string bytes = clip("sample.mp4", seconds, "32x32");
    const std::string sample = fal::data_uri(bytes, "video/mp4");

    // The frames as ffmpeg extracts them, to compare with those shown.
    const fs::path frames = dir / "frames";
    fs::remove_all(frames);
    fs::create_directories(frames);
    write_file(frames / "s.mp4", bytes);
    // Re-extracts with the same filter and frame cap, giving a reference to compare the shown
    // frames byte for byte.
    auto r = dedivu_duze::ffmpeg::run(dir / "no-runtime",
                                      {"-v", "error", "-y", "-i", (frames / "s.mp4").string(), "-vf",
                                       "fps=1,scale=768:-2", "-frames:v", "12", (frames / "k-%02d.jpg").string()},
                                      dedivu_duze::ffmpeg::kClipLimit);
    ASSERT_TRUE(r.succeeded()) << r.err;
    std::vector<std::string> all;
    for (int i = 1; fs::exists(frames / fmt::format("k-{:02}.jpg", i)); ++i)
      all.push_back(read_file(frames / fmt::format("k-{:02}.jpg", i)));
    // The last index shown is the last frame extracted.
    ASSERT_EQ(all.size(), shown.back() + 1);

    // The padding around the manner must be trimmed in the plan that follows.
    llm->anthropic(fakes::Llm::anthropic_text("  Handheld camera, warm tungsten light.  "));
    EXPECT_EQ(make(JobKind::ФутажВМанере, sample, " кот на крыше\n").kind, JobResult::Kind::Video);

    auto calls = llm->calls();
    ASSERT_GE(calls.size(), 2u);
    Json vision = Json::parse(calls[0].body);
    EXPECT_EQ(vision["system"], prompts::text(state, "образец.разбор"));
    std::vector<std::string> seen;
    for (const auto& block : vision["messages"][0]["content"])
      if (block["type"] == "image") seen.push_back(fal::from_base64(block["source"]["data"].get<std::string>()));
    std::vector<std::string> expected;
    for (auto i : shown) expected.push_back(all[i]);
    EXPECT_TRUE(seen == expected) << seen.size() << " frames shown";
    EXPECT_EQ(vision["messages"][0]["content"].back()["text"], "Опиши манеру этого ролика по кадрам.");

    // The footage request that follows carries the manner after the guest's words.
    Json plan = Json::parse(calls[1].body);
    EXPECT_EQ(plan["messages"][0]["content"],
              "кот на крыше\n\nСними в манере образца: бери из неё только свет, палитру, фактуру, вид изображения и "
              "работу камеры — они главнее общих правил съёмки. Что происходит в кадре — только из просьбы выше: одна "
              "сцена, одно состояние, без переходов и склеек. Манера образца: Handheld camera, warm tungsten light.");
    // A frame and a video from it: the sample itself never goes to fal.
    auto got = posted();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "fal-ai/nano-banana-pro");
    // The chosen sample model only selects the describe-then-shoot path. The video is bought from
    // the default footage model through the re-entered сделать.
    EXPECT_EQ(got[1].first, "fal-ai/veo3.1/fast/image-to-video");
    // No request body, frame or video, carries the sample.
    for (const auto& c : fake->calls()) EXPECT_EQ(c.body.find("video/mp4"), std::string::npos);
  }
}

TEST(Sample, ReferencePrompt) {
  // Surrounding spaces are trimmed and the doubled full stop at the scene's end collapses to one.
  EXPECT_EQ(gp::по_образцу({" A cat on a roof.. ", "The cat walks.", {}, gp::Стиль::Фото}),
            "A cat on a roof. Image 1 shows exactly how everything in the video looks: the subject, its materials, "
            "colours, lighting and background. Video 1 is the motion reference: the subject moves the way the "
            "subject in Video 1 moves, with the same action, timing, rhythm and direction, and the camera repeats the "
            "camera of Video 1. From Video 1 take only the motion and the camera; the look comes from Image 1. The "
            "cat walks. One continuous shot.");
}

TEST(Подложить, LaysPicturesIntoARequest) {
  Json input{{"prompt", "p"}, {"image_url", "old"}};
  gb::подложить(input, "fal-ai/flux-pro/kontext", {"new"});
  EXPECT_EQ(input, (Json{{"prompt", "p"}, {"image_url", "new"}}));
  gb::подложить(input, "fal-ai/nano-banana/edit", {"a", "b"});
  EXPECT_EQ(input["image_urls"], (Json{"a", "b"}));
  // A non-object input is left untouched when the model takes that many pictures.
  Json text = "not an object";
  gb::подложить(text, "fal-ai/nano-banana/edit", {"a"});
  EXPECT_EQ(text, "not an object");
  // A one-picture model given two pictures throws, even though `input` is already set up.
  EXPECT_THROW(gb::подложить(input, "fal-ai/flux-pro/kontext", {"a", "b"}), gb::Неудача);
}

TEST_F(Production, MannerSampleThatIsNoFile) {
  const std::string url = "https://example.org/sample.mp4";
  fresh();
  // With a plain URL sample, the reference path and the describe path each fail with their own
  // text, and neither calls fal.
  EXPECT_EQ(failure(JobKind::ФутажВМанере, url, "так же"), "образец пришёл не файлом — взять движение не из чего");
  choose({{"футаж.по-образцу", "fal-ai/kling-video/v2/image-to-video"}});
  EXPECT_EQ(failure(JobKind::ФутажВМанере, url, "так же"), "образец пришёл не файлом — разбирать нечего");
  EXPECT_TRUE(fake->calls().empty());
}

}  // namespace telegram_production_test
