// The meeting work items as the executor runs them: through the work kinds'
// dispatch, with answers recorded, Debian's ffmpeg, the fake whisper-cli and
// the fake Bot API, in a home and state folder of their own.
#include "work/meeting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/blocking.hpp"
#include "common/child.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/sha256.hpp"
#include "dedivu_duze/settings/context.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/whisper.hpp"
#include "serve/work.hpp"
#include "support/testsupport.hpp"

namespace virezov {
namespace work_meeting_test {

namespace fs = std::filesystem;
using dedivu_duze::config::Config;
using duvovo_zazi::channel::Said;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A throwaway home, state and scratch folder for one test, with the environment, settings and
// answer log that each run shares.
struct Place {
  testsupport::TempDir dir;
  fs::path home = dir / "home";
  fs::path state = dir / "state";
  fs::path scratch = dir / "tmp";
  // The daemon's context as the handlers are given it: home, state and
  // scratch above, all in `dir`, and HTTP clients that read the settings file
  // of that state folder.
  dedivu_duze::context::Context context = dedivu_duze::context::Context::under(dir.path(), common::Clock::system());
  // Times are formatted in UTC, which the expected note names and headings assume.
  testsupport::EnvGuard tz_env{"TZ", "UTC"};
  // The keychain file is put inside the temporary folder so no test reaches a real one.
  testsupport::EnvGuard keychain_env{"VIREZOV_KEYCHAIN_FILE", (dir / "keychain").string()};
  testsupport::EnvGuard keychain_mode_env{"VIREZOV_KEYCHAIN_MODE", std::nullopt};
  Config settings = Config::defaults();
  std::vector<Said> said;

  Place() {
    ::tzset();
    fs::create_directories(scratch);
    // Data lives inside the temporary folder, so the inbox and the work queue built from these
    // settings do too.
    settings.data_dir = dir / "data";
  }

  duvovo_zazi::queue::Item item(const std::string& id, const std::string& kind, json payload) const {
    // Only id, kind and payload are filled; any other field of the item keeps its default.
    duvovo_zazi::queue::Item it;
    it.id = id;
    it.kind = kind;
    it.payload = std::move(payload);
    return it;
  }

  // Runs the item as the executor does; returns whether it is done and what it printed.
  std::pair<bool, std::string> run(const duvovo_zazi::queue::Item& it) {
    // The kinds are rebuilt on every run from the current settings and context, which are copied
    // in; a test that edits `settings` between runs, as the people list is edited below, sees the
    // change on the next run.
    auto handlers = join({meeting_kinds(settings, context)});
    ::testing::internal::CaptureStdout();
    // Each answer the handler sends is appended to `said`, in order, for the tests to compare.
    bool done = dispatch(handlers, it, [this](Said s) { said.push_back(std::move(s)); });
    return {done, ::testing::internal::GetCapturedStdout()};
  }
};

// ---- "transcribe"

struct Transcribe : Place {
  // The inbox comes from the settings, so it sits under the temporary data folder.
  fs::path inbox = settings.inbox_dir();
  // The fake whisper-cli is placed under the state folder's runtime, where the handler looks for
  // it.
  fakes::Whisper whisper{state / "runtime"};

  Transcribe() {
    fs::create_directories(inbox);
    // The default answer: a segment from 0 to 1500 comes back in `kTranscript` as start 0.0 and
    // end 1.5.
    whisper.answer_otherwise(R"({"transcription":[{"offsets":{"from":0,"to":1500},"text":" Начнём."}]})");
  }

  // A two-second tone as an upload; returns its digest.
  std::string upload(const std::string& name, int hertz = 440) {
    common::child::Command cmd;
    cmd.program = "ffmpeg";
    cmd.args = {
        "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=" + std::to_string(hertz) + ":d=2", (inbox / name).string()};
    // A lavfi sine source needs no input file; a different `hertz` gives different bytes and so a
    // different digest.
    EXPECT_TRUE(common::child::run(cmd).exit.success());
    // Items name the recording by this SHA-256 of its bytes.
    return common::Sha256::hex_of_file(inbox / name);
  }

  // Without `name`, the payload carries only the digest, and the handler picks the file name
  // itself.
  static json ask(const std::string& sha, std::optional<std::string> name = std::nullopt) {
    json p{{"sha256", sha}};
    if (name) p["name"] = *name;
    return p;
  }

  // Answers are compared as Final records with the item's id and text.
  Said answer(const std::string& id, const std::string& text) const { return Said{Said::Kind::Final, id, text}; }
};

constexpr std::string_view kTranscript =
    R"({"segments":[{"start":0.0,"end":1.5,"speaker":"микрофон","text":" Начнём."}]})";

// A first run transcribes and writes the cache; later items for the same digest get the cache
// verbatim, even after it is edited, and whisper is called only once.
TEST(TranscribeItem, TranscribesCachesAndServesTheCacheUnderAnotherName) {
  Transcribe t;
  std::string sha = t.upload("встреча.mp3");
  auto [done, out] = t.run(t.item("t-1", "transcribe", Transcribe::ask(sha, "встреча.mp3")));
  EXPECT_TRUE(done);
  EXPECT_THAT(out, StartsWith("расшифровка моделью ggml-large-v3.bin\nрасшифровываю встреча.mp3 локально\n"
                              "расшифровка t-1 готова за "));
  EXPECT_THAT(t.said, ElementsAre(t.answer("t-1", std::string(kTranscript))));
  fs::path cache = t.inbox / (sha + ".расшифровка.json");
  // The cache is named after the digest, not after the upload, so any name with the same bytes
  // finds it.
  EXPECT_EQ(testsupport::read_file(cache), kTranscript);
  EXPECT_EQ(t.whisper.calls().size(), 1u);
  // Scratch files of the run are gone once the item is done.
  EXPECT_TRUE(fs::is_empty(t.scratch));

  // The same recording under a second name (and under the default name):
  // the cache, as it stands, without whisper.
  fs::copy_file(t.inbox / "встреча.mp3", t.inbox / "копия.mp3");
  fs::copy_file(t.inbox / "встреча.mp3", t.inbox / "запись.wav");
  // Overwriting the cache proves the next answers are read from it unchecked, not recomputed.
  testsupport::write_file(cache, "edited by hand");
  t.said.clear();
  std::tie(done, out) = t.run(t.item("t-2", "transcribe", Transcribe::ask(sha, "копия.mp3")));
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "расшифровка копия.mp3: отдаю готовую\n");
  std::tie(done, out) = t.run(t.item("t-3", "transcribe", Transcribe::ask(sha)));
  // With no name given, the handler found the recording as запись.wav.
  EXPECT_EQ(out, "расшифровка запись.wav: отдаю готовую\n");
  EXPECT_THAT(t.said, ElementsAre(t.answer("t-2", "edited by hand"), t.answer("t-3", "edited by hand")));
  EXPECT_EQ(t.whisper.calls().size(), 1u);
}

// Bad names and bad digests are refused at once: done, nothing printed, an error answered, and
// whisper never run.
TEST(TranscribeItem, RefusesBadNamesAndDigestsWithoutTouchingFiles) {
  Transcribe t;
  // A recording one level up: any of these names reaching the file system
  // would find it, and "x.mp3" would be transcribed.
  std::string sha = t.upload("x.mp3");
  // The upload now lies beside the inbox, so an escaping name would reach real bytes with the
  // right digest.
  fs::rename(t.inbox / "x.mp3", t.settings.data_dir / "x.mp3");
  const std::string name_refused = R"({"error":"имя записи не годится: нужно одно имя файла в папке загрузок"})";
  const std::string digest_refused = R"({"error":"хеш записи не годится: нужны 64 строчные шестнадцатеричные цифры"})";
  std::string upper = sha;
  // Length stays 64 and only the case changes, so only the lowercase rule can refuse it.
  upper[0] = 'A';
  struct Case {
    json payload;
    std::string answer;
  } cases[] = {
      {Transcribe::ask(sha, "../x.mp3"), name_refused},
      {Transcribe::ask(sha, ".."), name_refused},
      {Transcribe::ask(sha, "."), name_refused},
      {Transcribe::ask(sha, "a/x"), name_refused},
      {Transcribe::ask(sha, "..\\x.mp3"), name_refused},
      {Transcribe::ask(sha, ""), name_refused},
      {Transcribe::ask(sha.substr(1), "x.mp3"), digest_refused},
      {Transcribe::ask(upper, "x.mp3"), digest_refused},
      {Transcribe::ask(sha + "0", "x.mp3"), digest_refused},
  };
  // Each case gets its own id, so each answer can be matched to its case.
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "bad-" + std::to_string(n++);
    auto [done, out] = t.run(t.item(id, "transcribe", c.payload));
    EXPECT_TRUE(done) << c.payload;
    EXPECT_EQ(out, "") << c.payload;
    ASSERT_FALSE(t.said.empty());
    EXPECT_EQ(t.said.back(), t.answer(id, c.answer)) << c.payload;
  }
  EXPECT_TRUE(t.whisper.calls().empty());

  // No digest, or not a text: only the line, no answer.
  t.said.clear();
  // A missing digest, a numeric digest and a non-object payload are done with a printed line but
  // no answer.
  for (json payload : {json{{"name", "x"}}, json{{"sha256", 5}}, json::array()}) {
    // The newline in the id is printed escaped as backslash-n, so the id cannot start a line of
    // its own.
    auto [done, out] = t.run(t.item("no-sha\nforged", "transcribe", payload));
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "расшифровка без хеша файла: no-sha\\nforged\n");
  }
  EXPECT_TRUE(t.said.empty());
}

// A well-formed digest that no file has: nine runs are not done, the tenth refuses with an error
// and is done.
TEST(TranscribeItem, WaitsNineRoundsThenRefuses) {
  Transcribe t;
  // Sixty-four lowercase 'a' passes the digest check, so the item reaches the wait.
  std::string sha(64, 'a');
  auto item = t.item("w-1", "transcribe", Transcribe::ask(sha, "потом.wav"));
  std::string reason = "файла потом.wav (" + sha + ") ещё нет";
  // Nothing is answered while it waits.
  for (int round = 1; round <= 9; ++round) {
    auto [done, out] = t.run(item);
    EXPECT_FALSE(done) << round;
    EXPECT_EQ(out, "расшифровка w-1: " + reason + "\n");
  }
  EXPECT_TRUE(t.said.empty());
  auto [done, out] = t.run(item);
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "расшифровка w-1: " + reason + " — столько кругов не ждём\n");
  EXPECT_THAT(t.said, ElementsAre(t.answer("w-1", R"({"error":"файла нет"})")));

  // The count was forgotten: the same id starts again from one.
  std::tie(done, out) = t.run(item);
  // After the refusal the count restarts, so this eleventh run is round one again.
  EXPECT_FALSE(done);
}

// A half-written file does not match its digest and is waited for; once whole, it is transcribed
// and its rounds are dropped.
TEST(TranscribeItem, APartialUploadWaitsAndAFinishedOneForgetsTheRounds) {
  Transcribe t;
  std::string sha = t.upload("идёт.mp3");
  std::string whole = testsupport::read_file(t.inbox / "идёт.mp3");
  // Half the bytes, so the digest on disk differs from the one asked for.
  testsupport::write_file(t.inbox / "идёт.mp3", whole.substr(0, whole.size() / 2));
  auto item = t.item("p-1", "transcribe", Transcribe::ask(sha, "идёт.mp3"));
  for (int round = 1; round <= 8; ++round) {
    auto [done, out] = t.run(item);
    EXPECT_FALSE(done);
    EXPECT_EQ(out, "расшифровка p-1: на диске ещё прошлая запись идёт.mp3\n");
  }
  // Restoring the bytes lets the very next round succeed.
  testsupport::write_file(t.inbox / "идёт.mp3", whole);
  auto [done, out] = t.run(item);
  EXPECT_TRUE(done);
  EXPECT_THAT(t.said, ElementsAre(t.answer("p-1", std::string(kTranscript))));
  // A new item under the same id waits from its first round again.
  fs::remove(t.inbox / "идёт.mp3");
  // Had the eight earlier rounds been kept, the refusal would come two rounds in; it comes at the
  // tenth.
  for (int round = 1; round <= 9; ++round) EXPECT_FALSE(t.run(item).first) << round;
  EXPECT_TRUE(t.run(item).first);
}

// While a digest is taken by another holder, an item for it is refused as done instead of waiting.
TEST(TranscribeItem, OneTranscriptionPerRecordingAtATime) {
  Transcribe t;
  std::string sha = t.upload("а.mp3");
  {
    // The table is process-wide, so the test can take the digest as a rival handler would.
    ASSERT_TRUE(взять_в_работу(sha));  // another handler is transcribing it
    ОсвободитьПоОкончании other(sha);
    // A second take of a digest already in work fails.
    EXPECT_FALSE(взять_в_работу(sha));
    // The guard still holds the digest while this item runs.
    auto [done, out] = t.run(t.item("i-1", "transcribe", Transcribe::ask(sha, "а.mp3")));
    EXPECT_TRUE(done);
    EXPECT_EQ(out, "расшифровка а.mp3: уже идёт, жду её же\n");
    EXPECT_THAT(t.said, ElementsAre(t.answer("i-1", R"({"error":"расшифровка уже идёт"})")));
  }
  // That one ended: the next item transcribes, and its own guard lets go on the way out.
  EXPECT_TRUE(t.run(t.item("i-2", "transcribe", Transcribe::ask(sha, "а.mp3"))).first);
  EXPECT_EQ(t.said.back(), t.answer("i-2", std::string(kTranscript)));
  // The handler's own guard released the digest, so it can be taken again; `mine` gives it back at
  // the end so other tests find the table empty.
  EXPECT_TRUE(взять_в_работу(sha));
  ОсвободитьПоОкончании mine(sha);
}

// A failed transcription is answered with whisper's message, writes no cache and leaves no scratch
// files.
TEST(TranscribeItem, AFailureIsAnsweredAndNotCached) {
  Transcribe t;
  std::string sha = t.upload("сбой.mp3");
  // Exit status 1 with this stderr; the answer carries the message without its trailing newline.
  t.whisper.fail(1, "ggml: failed to allocate\n");
  auto item = t.item("f-1", "transcribe", Transcribe::ask(sha, "сбой.mp3"));
  EXPECT_TRUE(t.run(item).first);
  EXPECT_THAT(t.said, ElementsAre(t.answer("f-1", R"({"error":"сервис распознавания: ggml: failed to allocate"})")));
  EXPECT_FALSE(fs::exists(t.inbox / (sha + ".расшифровка.json")));
  EXPECT_TRUE(fs::is_empty(t.scratch));
  // Asked again, it transcribes again (and fails again: nothing was kept).
  EXPECT_TRUE(t.run(t.item("f-2", "transcribe", Transcribe::ask(sha, "сбой.mp3"))).first);
  // No cache was kept, so the second item ran whisper again.
  EXPECT_EQ(t.whisper.calls().size(), 2u);
  EXPECT_THAT(t.said.back().text, HasSubstr("\"error\""));

  // Without whisper-cli there is no local transcriber.
  fs::remove(t.whisper.program());
  // With the program removed, the item is answered with an error and prints nothing.
  auto [done, out] = t.run(t.item("f-3", "transcribe", Transcribe::ask(sha, "сбой.mp3")));
  EXPECT_TRUE(done);
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.said.back(), t.answer("f-3", R"({"error":"на маке нет whisper"})"));
}

// whisper-cli that never ends, worked by the executor as the daemon works the
// queue: at its deadline the program and its child are ended, the item is
// answered with the failure and removed, the recording may be transcribed
// again, and the item behind it is worked.
TEST(TranscribeItem, AWhisperThatNeverEndsIsAnsweredAsAFailureAndTheQueueMovesOn) {
  using namespace std::chrono_literals;
  // The whole executor runs over an on-disk queue of two items; the first whisper hangs past its
  // deadline.
  Transcribe t;
  std::string stuck = t.upload("зависнет.mp3", 440);
  std::string next = t.upload("следом.mp3", 660);
  // Only the run on the first recording hangs; the second gets the default answer.
  t.whisper.hang("зависнет.whisper.wav");
  auto queue = std::make_shared<duvovo_zazi::queue::LockedQueue>(
      duvovo_zazi::queue::Queue::open(t.settings.data_dir / "work"));
  for (const auto& [id, sha, name] : {std::tuple{"t-stuck", stuck, "зависнет.mp3"}, {"t-next", next, "следом.mp3"}})
    queue->push(t.item(id, "transcribe", Transcribe::ask(sha, name)), std::chrono::system_clock::now());

  boost::asio::io_context io;
  common::ManualClock clock;
  // Handlers run on blocking workers, so answers may arrive from another thread than the test's.
  std::mutex said_lock;
  auto send = [&](Said s) {
    std::lock_guard g(said_lock);
    t.said.push_back(std::move(s));
  };
  zizada_vazuvora::transcribe::Limits limits;
  // Two seconds, which reappears in the error answer as "за 2 с".
  limits.whisper = 2s;
  ::testing::internal::CaptureStdout();
  // The executor runs detached on a strand; the test drives it by running the io_context.
  boost::asio::co_spawn(boost::asio::make_strand(io),
                        work(queue, send, join({meeting_kinds(t.settings, t.context, limits)}), clock),
                        boost::asio::detached);
  // The io_context runs in 10 ms slices until the queue is empty or 120 s of real time pass, so a
  // stuck executor fails the test instead of blocking it.
  for (auto end = std::chrono::steady_clock::now() + 120s; queue->size() > 0 && std::chrono::steady_clock::now() < end;)
    io.run_for(10ms);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(queue->size(), 0u) << out;
  {
    std::lock_guard g(said_lock);
    EXPECT_THAT(t.said,
                ElementsAre(t.answer("t-stuck", R"({"error":"сервис распознавания: whisper не закончил за 2 с"})"),
                            t.answer("t-next", std::string(kTranscript))));
  }
  auto hung = t.whisper.hung();
  // The deadline must end both the hung program and the child it started.
  ASSERT_EQ(hung.size(), 2u) << "the program and its child";
  for (long pid : hung) EXPECT_TRUE(testsupport::eventually([&] { return !testsupport::running(pid); })) << pid;
  EXPECT_FALSE(fs::exists(t.inbox / (stuck + ".расшифровка.json")));
  EXPECT_TRUE(fs::exists(t.inbox / (next + ".расшифровка.json")));
  // The failed run gave its digest back, so it can be transcribed again.
  EXPECT_TRUE(взять_в_работу(stuck)) << "the recording is no longer in work";
  ОсвободитьПоОкончании mine(stuck);
  EXPECT_TRUE(fs::is_empty(t.scratch));
  common::wait_blocking();
}

// ---- "meeting.remember"

struct Remember : Place {
  // Notes go into the workspace's meetings folder under the home.
  fs::path notes = home / ".openvrisk-ambrel" / "workspace" / "встречи";
  fakes::BotApi telegram;

  Remember() {
    // Telegram calls go to the fake Bot API.
    context.services.telegram = telegram.endpoint();
    // The bot token is read from this file under the home.
    testsupport::write_file(home / ".openvrisk-ambrel" / "openvrisk.json",
                            R"({"channels":{"telegram":{"botToken":"42:owner"}}})");
    namespace people = dedivu_duze::people;
    // Only 200 and 300 have the meetings skill; the guest has chat only.
    settings.people.list = {{"100", "Гость", {people::Skill::Chat}},
                            {"200", "Анна", {people::Skill::Meetings}},
                            {"300", "Борис", {people::Skill::Meetings}}};
  }

  // Names in the notes folder, sorted so a listing compares the same way each time.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(notes)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// 2026-12-13 21:05:30 UTC
constexpr std::int64_t kStarted = 1'797'195'930;

// A note is written, the owner is told, and the answer is the note's path; the unknown "other"
// field is ignored.
TEST(RememberItem, WritesTheNoteTellsTheOwnerAndAnswersItsPath) {
  Remember r;
  auto [done, out] = r.run(r.item("m-1", "meeting.remember",
                                  {{"title", "  Планёрка: бюджет?  "},
                                   {"summary", "Решили всё."},
                                   {"transcript", "Анна: начнём\nБорис: да"},
                                   {"started_at", kStarted},
                                   {"other", 1}}));
  EXPECT_TRUE(done);
  // The title is trimmed, ':' and '?' become '-', and the time 21:05 is written as 21-05, since
  // ':' is not allowed in the name.
  fs::path note = r.notes / "2026-12-13 21-05 Планёрка- бюджет-.md";
  EXPECT_EQ(testsupport::read_file(note),
            "# Планёрка: бюджет? (2026-12-13 21-05)\n\n## Саммари\n\nРешили всё.\n\n## Расшифровка\n\n"
            "Анна: начнём\nБорис: да\n");
  EXPECT_EQ(out, "встреча записана: " + note.string() + "\nсаммари ушло в телеграм\n");
  // The answer is {"ok": path} as JSON.
  EXPECT_THAT(r.said, ElementsAre(Said{Said::Kind::Final, "m-1", json{{"ok", note.string()}}.dump()}));
  auto calls = r.telegram.calls("sendMessage");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].token, "42:owner");
  // Exactly one message, to the first listed person with the meetings skill, though 300 has it
  // too.
  EXPECT_EQ(calls[0].json.at("chat_id"), "200");
  EXPECT_THAT(calls[0].json.at("text").get<std::string>(),
              StartsWith("Разобрал встречу.\n\nПланёрка: бюджет? (2026-12-13 21-05)\n\nРешили всё."));
}

// How titles, times and ids become note names and headings.
TEST(RememberItem, FileNames) {
  Remember r;
  std::string long_title;
  // Two hundred characters of two bytes each; the first 80 are 160 bytes, hence substr(0, 160).
  for (int i = 0; i < 200; ++i) long_title += i % 2 ? "ы" : "Ж";
  std::string wide;  // 80 characters of four bytes each, still a writable name
  for (int i = 0; i < 90; ++i) wide += "\U0001F600";
  struct Case {
    json payload;
    std::string id;
    std::string file;
    std::string heading;
  } cases[] = {
      {{{"title", long_title}, {"started_at", kStarted}},
       "a",
       "2026-12-13 21-05 " + long_title.substr(0, 160) + ".md",
       long_title + " (2026-12-13 21-05)"},
      {{{"title", "a/b: c?"}, {"started_at", kStarted}},
       "b",
       "2026-12-13 21-05 a-b- c-.md",
       "a/b: c? (2026-12-13 21-05)"},
      {{{"title", std::string("x\0y", 3)}, {"started_at", kStarted}},
       "c",
       "2026-12-13 21-05 x-y.md",
       std::string("x\0y", 3) + " (2026-12-13 21-05)"},
      {{{"summary", "только саммари"}}, "d", "1970-01-01 00-00.md", "Встреча 1970-01-01 00-00"},
      {{{"started_at", INT64_MAX}}, "e/../..", "e-..-...md", "Встреча e-..-.."},
      {{{"title", "\"*<>|\\"}, {"started_at", 1.5}}, "f", "1970-01-01 00-00 ------.md", "\"*<>|\\ (1970-01-01 00-00)"},
      {{{"title", wide}, {"started_at", kStarted}}, "g", "", wide + " (2026-12-13 21-05)"},
  };
  // Each case runs as a fresh item and must be done with one answer naming a file in the notes
  // folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    r.said.clear();
    auto [done, out] = r.run(r.item(c.id, "meeting.remember", c.payload));
    ASSERT_TRUE(done) << out;
    ASSERT_EQ(r.said.size(), 1u);
    fs::path note(json::parse(r.said[0].text).at("ok").get<std::string>());
    EXPECT_EQ(note.parent_path(), r.notes);
    // The wide title's name is not fixed here; only its heading and the file count are checked.
    if (!c.file.empty()) {
      EXPECT_EQ(note.filename().string(), c.file);
    }
    EXPECT_THAT(testsupport::read_file(note), StartsWith("# " + c.heading + "\n\n## Саммари\n\n"));
  }
  // The 80 wide characters were cut to what a file name can hold.
  EXPECT_EQ(r.files().size(), std::size(cases));
}

// A missing token or nobody with the meetings skill is only printed; the item is still done and
// answered.
TEST(RememberItem, NoTokenOrNobodyWithMeetingsOnlyPrints) {
  Remember r;
  fs::remove(r.home / ".openvrisk-ambrel" / "openvrisk.json");
  auto [done, out] = r.run(r.item("n-1", "meeting.remember", {{"title", "А"}}));
  EXPECT_TRUE(done);
  EXPECT_THAT(out, HasSubstr("\nсаммари некуда отправить: нет токена бота\n"));

  testsupport::write_file(r.home / ".openvrisk-ambrel" / "openvrisk.json",
                          R"({"channels":{"telegram":{"botToken":"42:owner"}}})");
  // Only the guest, who has chat but not meetings, is left.
  r.settings.people.list.erase(r.settings.people.list.begin() + 1, r.settings.people.list.end());
  std::tie(done, out) = r.run(r.item("n-2", "meeting.remember", {{"title", "Б"}}));
  EXPECT_TRUE(done);
  EXPECT_THAT(out, HasSubstr("\nнекому рассказать о встрече: в списке нет никого со встречами\n"));
  EXPECT_TRUE(r.telegram.calls().empty());
  EXPECT_EQ(r.said.size(), 2u);

  // Telegram refusing: printed, still done and answered.
  r.settings.people.list.push_back({"300", "Борис", {dedivu_duze::people::Skill::Meetings}});
  // A 403 from Telegram is printed without the token, and the item is still done and answered.
  r.telegram.always("sendMessage", fakes::BotApi::refusal(403, "Forbidden: bot was blocked by the user"));
  std::tie(done, out) = r.run(r.item("n-3", "meeting.remember", {{"title", "В"}}));
  EXPECT_TRUE(done);
  EXPECT_THAT(out, HasSubstr("\nсаммари не ушло в телеграм: "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("42:owner")));
  EXPECT_EQ(r.said.size(), 3u);
}

// A file where the notes folder should be leaves the item not done, with nothing answered and
// nothing sent, so it is tried again.
TEST(RememberItem, ANotesFolderThatCannotBeMadeIsNotDone) {
  Remember r;
  fs::remove_all(r.home / ".openvrisk-ambrel");
  // A plain file under that name keeps the folder from being created.
  testsupport::write_file(r.home / ".openvrisk-ambrel", "a file in the way");
  auto [done, out] = r.run(r.item("x-1", "meeting.remember", {{"title", "А"}, {"summary", "С"}}));
  EXPECT_FALSE(done);
  EXPECT_THAT(out, StartsWith("каталог встреч не создался: "));
  EXPECT_TRUE(r.said.empty());
  EXPECT_TRUE(r.telegram.calls().empty());
}

}  // namespace work_meeting_test
}  // namespace virezov
