/*
 * Runs scheduled jobs end to end against a fake agent gateway, a fake Google, a fake calendar
 * feed, fake reel services and, where installed, a real dovecot. Each test checks the printed
 * lines, the question each job sends, the record saved in jobs.json and the published "jobs"
 * snapshot. The RunJobs fixture keeps a queue of scripted answers, one taken per question, and
 * logs every question's message; keep writes a job list to disk and opens the store, and runner
 * builds a JobRunner whose agent connects to the fake gateway. The scheduler tests then drive
 * schedule on a hand-stepped io_context with a ManualClock.
 */
#include "jobs/run.hpp"
#include "jobs/schedule.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <ctime>
#include <deque>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "common/runtime.hpp"
#include "dedivu_duze/components/test_machine.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/feed.hpp"
#include "fakes/gateway.hpp"
#include "fakes/google.hpp"
#include "support/dovecot.hpp"
#include "support/reel_reach.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/scenario/prompt.hpp"
#include "zizada_vazuvora/scenario/world.hpp"

namespace virezov {
namespace jobs_run_test {

namespace fs = std::filesystem;
using fakes::Gateway;
using nlohmann::json;
using testsupport::EnvGuard;
namespace jobs = dedivu_duze::jobs;
namespace secrets = dedivu_duze::secrets;

// Turns a local time text into epoch seconds under whatever TZ is set at the call: tzset rereads
// it after an EnvGuard change, and a tm_isdst of -1 lets mktime settle daylight saving itself.
std::int64_t moscow(const char* text) {
  ::tzset();
  std::tm tm{};
  EXPECT_TRUE(::strptime(text, "%Y-%m-%d %H:%M", &tm));
  tm.tm_isdst = -1;
  return ::mktime(&tm);
}

// A disabled job every four hours: run_job runs it anyway, and the scheduler helpers below switch
// it on and replace the schedule.
jobs::Job job(std::string id, std::vector<jobs::Context> context, std::optional<jobs::Action> action,
              std::string prompt = "Сделай дело.") {
  jobs::Job j;
  j.id = std::move(id);
  j.name = "Задача";
  j.prompt = std::move(prompt);
  j.schedule = jobs::EveryHours{4};
  j.context = std::move(context);
  j.action = action;
  j.enabled = false;
  return j;
}

// Runs of jobs against the fake agent gateway (answers scripted per run),
// the fake Google, a fake calendar feed and, where a test starts one, a real
// dovecot; TZ is Moscow and now is 2025-03-26 12:00 there.
struct RunJobs : ::testing::Test {
  dedivu_duze::testing::Machine machine;
  EnvGuard tz{"TZ", "Europe/Moscow"};
  ambrel_brain::testing::RuntimeProfile profile;
  fakes::Feed feed;
  fakes::Google google;
  // Nothing advances this clock during a run, so a run takes 0 s and its record carries exactly
  // this time.
  common::ManualClock clock{std::chrono::system_clock::from_time_t(moscow("2025-03-26 12:00"))};
  std::shared_ptr<duvovo_zazi::channel::Snapshots> snapshots = duvovo_zazi::channel::Snapshots::make();
  std::shared_ptr<SharedJobs> store;
  std::unique_ptr<Gateway> agent;
  std::mutex m;
  std::deque<std::string> answers;  // one per question; a question beyond them is refused
  std::vector<std::string> asked;   // the message of every question

  RunJobs() {
    profile.write_auth(ambrel_brain::testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
    auto id = ambrel_brain::gateway::Identity::load(profile.identity);
    // The handler locks m, logs the question's message and answers with the front of the queue;
    // with the queue empty it sends a refusal, which the run records as a failure containing "нет
    // ответа".
    agent = std::make_unique<Gateway>(Gateway::Expect{"dev-1", profile.raw_public, id.token, true, id.scopes},
                                      [this](Gateway::Peer& p, const json& req) {
                                        std::lock_guard l(m);
                                        std::string run = req["id"];
                                        asked.push_back(req["params"]["message"]);
                                        if (answers.empty()) return p.send(Gateway::refusal(run, "нет ответа"));
                                        p.send(Gateway::accepted(run));
                                        p.send(Gateway::final_answer(run, Gateway::payload(answers.front())));
                                        answers.pop_front();
                                      });
  }

  // Saves the list to jobs.json first and opens the store from that file, so each test's store
  // starts from a saved file and replaces any earlier one.
  void keep(std::vector<jobs::Job> list) {
    jobs::Jobs all;
    all.jobs = std::move(list);
    all.save(machine.state / "jobs.json");
    store = open_jobs(machine.state / "jobs.json", *snapshots);
  }

  // A runner in the machine's folders on `at`, asking the fake agent and
  // the fake Google.
  JobRunner runner(common::Clock& at) {
    auto context = dedivu_duze::context::Context::under(machine.dir.path(), at);
    context.services.google_oauth = context.services.google_calendar = google.base_url();
    auto r = job_runner(dedivu_duze::config::Config::defaults(), store, snapshots, context);
    // Replaces job_runner's agent with one that reaches the fake gateway; its spending ledger sits
    // in the machine's state, and it is given the fixture's clock, not `at`.
    r.agent = [this] {
      auto id = ambrel_brain::gateway::Identity::load(profile.identity);
      auto models = ambrel_brain::models::Models::with_local(ambrel_brain::models::Models::defaults(), "local", "qwen");
      return ambrel_brain::agent::Agent(std::make_unique<ambrel_brain::gateway::GatewayBrain>(agent->port(), id),
                                        dedivu_duze::spend::path(machine.state), clock)
          .with_models(std::move(models));
    };
    return r;
  }
  JobRunner runner() { return runner(clock); }

  // The printed lines of one run.
  std::string run(const JobRunner& r, const std::string& id) {
    // Stdout is captured across one whole run, so the printed lines are compared as a single text.
    testing::internal::CaptureStdout();
    common::block_on(run_job(r, id));
    return testing::internal::GetCapturedStdout();
  }

  // Before returning the saved record, checks that the published snapshot equals the saved list,
  // so each use proves the run both saved and published.
  jobs::LastRun last(const std::string& id) {
    auto saved = jobs::Jobs::load(machine.state / "jobs.json");
    EXPECT_EQ(json(snapshots->get("jobs")), saved.to_json());
    return saved.get(id)->last;
  }
};

// One event of the day, shown in the calendar block as "— 15:00–15:30 Планёрка".
const std::string kFeed =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Планёрка\r\nDTSTART:20250326T150000\r\nDTEND:20250326T153000\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Four runs take the four answers in order; each question is the job's text wrapped with its
// facts, and the keeper's also has the calendar instruction.
TEST_F(RunJobs, PromptsCarryTheFactsAndRecordsTheOutcome) {
  keep({job("plain", {}, std::nullopt), job("cal", {jobs::Context::Calendar}, std::nullopt),
        job("nomail", {jobs::Context::Mail}, std::nullopt),
        job("keeper", {jobs::Context::Calendar, jobs::Context::Calendar}, jobs::Action::Calendar)});
  feed.serve(kFeed);
  secrets::set(machine.state, "CALENDAR_ICS_URL", feed.link());
  secrets::set(machine.state, "GOOGLE_CLIENT_ID", "id");
  secrets::set(machine.state, "GOOGLE_CLIENT_SECRET", "client-secret");
  secrets::set(machine.state, "GOOGLE_REFRESH_TOKEN", "refresh-token");
  const std::string long_answer = fmt::format("{:я>1000}", "");  // 1,000 Cyrillic characters
  answers = {long_answer, "Сводка", "Без почты",
             R"(Вот: {"changes": [{"action": "create", "title": "Обед", "start": 1786500000, "end": 1786503600}]})"};
  auto r = runner();

  EXPECT_EQ(run(r, "plain"), "задача plain: начала\nзадача plain: готово за 0 с\n");
  auto ok = std::get<jobs::Ok>(last("plain"));
  // A 1,000-character answer is recorded cut to its first 400 characters; failures, in the next
  // test, are not cut.
  EXPECT_EQ(ok.said, fmt::format("{:я>400}", ""));
  EXPECT_EQ(ok.at, static_cast<std::uint64_t>(moscow("2025-03-26 12:00")));

  EXPECT_EQ(run(r, "cal"), "задача cal: начала\nзадача cal: готово за 0 с\n");
  EXPECT_EQ(std::get<jobs::Ok>(last("cal")).said, "Сводка");

  // No mailbox is configured, so the mail source reports itself unavailable: the reason is printed
  // and put in the question, and the run still succeeds.
  EXPECT_EQ(run(r, "nomail"),
            "задача nomail: начала\nзадача nomail: почта не настроена\nзадача nomail: готово за 0 с\n");
  EXPECT_EQ(run(r, "keeper"), "задача keeper: начала\nзадача keeper: готово за 0 с\n");
  EXPECT_EQ(std::get<jobs::Ok>(last("keeper")).said, "создана «Обед» на 12.08 05:00");

  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], "Сделай дело.");
  EXPECT_EQ(asked[1], "Сделай дело.\n\nКалендарь на сегодня:\n— 15:00–15:30 Планёрка\n");
  // A failing only source: three line breaks before the reason.
  EXPECT_EQ(asked[2], "Сделай дело.\n\n\nНедоступно: почта не настроена\n");
  const std::string block = "Календарь на сегодня:\n— 15:00–15:30 Планёрка\n";
  // The keeper lists Calendar twice and gets the block twice: context sources are not merged.
  EXPECT_EQ(asked[3], "Сделай дело.\n\n" + block + block + "\n\n" + std::string(kCalendarInstruction));
  // The instruction's length in bytes is pinned, so any edit of its text shows up here.
  EXPECT_EQ(kCalendarInstruction.size(), 407u);
  // The calendar keeper made its event on Google.
  auto requests = google.requests();
  // One change means one token request and then one event POST.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(json::parse(requests[1].body)["summary"], "Обед");
  // The link is a secret: the feed saw it, the agent never did.
  for (const auto& q : asked) EXPECT_EQ(q.find("private"), std::string::npos);
}

TEST_F(RunJobs, FailuresAreRecordedWhole) {
  keep({job("refused", {}, std::nullopt), job("keeper", {}, jobs::Action::Calendar),
        job("video", {}, jobs::Action::Video), job("offline", {jobs::Context::Calendar}, std::nullopt)});
  secrets::set(machine.state, "GOOGLE_CLIENT_ID", "id");
  secrets::set(machine.state, "GOOGLE_CLIENT_SECRET", "client-secret");
  secrets::set(machine.state, "GOOGLE_REFRESH_TOKEN", "refresh-token");
  const std::string long_body = fmt::format("{:ж>500}", "");
  // Answers go to keeper, video and offline in that order; refused runs last and finds the queue
  // empty.
  answers = {R"({"changes": [{"action": "cancel", "id": "gone"}]})", "Сценария не будет.\nСовсем.", "Ответ"};
  google.answer("PATCH", "/calendar/v3/calendars/primary/events/gone", 404, long_body);
  auto r = runner();
  // A failure longer than 400 characters is printed and stored whole.
  const std::string error = "отменена gone: Google ответил 404: " + long_body;
  // The 500-character body takes the error past 400 characters, yet the printed line and the
  // record keep it whole.
  EXPECT_EQ(run(r, "keeper"), "задача keeper: начала\nзадача keeper: не вышло — " + error + "\n");
  EXPECT_EQ(std::get<jobs::Failed>(last("keeper")).error, error);

  // A reel job whose answer holds no scenario quotes the answer's first line.
  const std::string no_scenario = "мозг не вернул сценарий. Ответ: Сценария не будет.";
  // Only the answer's first line is quoted, and "Совсем." after the line feed is dropped; the
  // begun record saved before the reel is replaced by this failure.
  EXPECT_EQ(run(r, "video"), "задача video: начала\nзадача video: не вышло — " + no_scenario + "\n");
  EXPECT_EQ(std::get<jobs::Failed>(last("video")).error, no_scenario);

  // The calendar's reason is printed and told; the agent's answer still counts.
  secrets::set(machine.state, "CALENDAR_ICS_URL", feed.missing());
  EXPECT_EQ(run(r, "offline"),
            "задача offline: начала\nзадача offline: календарь не открылся: сервер ответил 404\n"
            "задача offline: готово за 0 с\n");
  EXPECT_EQ(asked.back(), "Сделай дело.\n\n\nНедоступно: календарь не открылся: сервер ответил 404\n");

  // No answer left: the agent's refusal is the failure.
  auto out = run(r, "refused");
  auto failed = std::get<jobs::Failed>(last("refused"));
  EXPECT_NE(failed.error.find("нет ответа"), std::string::npos) << failed.error;
  // The refusal's full text comes from the agent client, so only its part is checked, and the
  // printed line is matched to the record.
  EXPECT_EQ(out, "задача refused: начала\nзадача refused: не вышло — " + failed.error + "\n");
}

// A reel job asks for a scenario in the director's words, with the briefing
// of its world; a world that is gone still lets the agent be asked, and then
// stops the reel before anything is shot.
TEST_F(RunJobs, AReelJobAsksWithItsWorldAndStopsWithoutIt) {
  auto series = job("series", {}, jobs::Action::Video, "Серия про дачу.");
  series.world = "Дача";
  auto lost = job("lost", {}, jobs::Action::Video, "Серия про лес.");
  lost.world = "Лес";
  keep({series, lost});
  auto r = runner();
  // The data folder is set on the runner's own copy of the settings, after job_runner built it.
  r.settings.data_dir = machine.dir / "data";
  const auto worlds = r.settings.data_dir / "миры";
  // Only Дача exists, with one piece of lore; Лес is never made.
  zizada_vazuvora::world::World::open(worlds, "Дача").add_lore("Дом у реки.");
  answers = {"Сценарий пришлю завтра", "Сценарий пришлю завтра"};

  // Дача is found, so the reel stops on the missing scenario; for Лес the world lookup fails
  // first, with its own text.
  EXPECT_EQ(run(r, "series"),
            "задача series: начала\nзадача series: не вышло — мозг не вернул сценарий. Ответ: Сценарий пришлю "
            "завтра\n");
  const std::string lost_world = "мир «Лес» не найден: мира «Лес» нет. Задача обещала серию — вне мира не снимаю";
  EXPECT_EQ(run(r, "lost"), "задача lost: начала\nзадача lost: не вышло — " + lost_world + "\n");
  EXPECT_EQ(std::get<jobs::Failed>(last("lost")).error, lost_world);

  namespace script = zizada_vazuvora::script;
  const auto briefing = zizada_vazuvora::world::World::find(worlds, "Дача").briefing();
  ASSERT_THAT(briefing, testing::HasSubstr("Дом у реки."));
  ASSERT_EQ(asked.size(), 2u);
  // The series question carries Дача's briefing; the lost job is asked with an empty briefing,
  // since make_reel looks up the world only after the agent has answered.
  EXPECT_EQ(asked[0], "Серия про дачу.\n\n" + script::request({"Серия про дачу.", briefing, std::nullopt, 30, 5, 8}));
  EXPECT_EQ(asked[1], "Серия про лес.\n\n" + script::request({"Серия про лес.", "", std::nullopt, 30, 5, 8}));
  // Looking a world up does not create it, and neither run started a shoot.
  EXPECT_FALSE(fs::exists(worlds / "Лес"));
  EXPECT_FALSE(fs::exists(r.settings.data_dir / "video"));
}

// A reel job shot to the end: the reel goes to the first of the two people
// who may receive reels, and the run is recorded with the reel's summary.
TEST_F(RunJobs, AReelJobSendsItsReelToTheFirstWhoMayReceiveIt) {
  // ReelServices holds the fake fal queue, speech and Bot API; store_keys saves their keys in the
  // machine's state, and point sends the runner's services to them.
  testsupport::ReelServices services;
  fakes::FalQueue& fal = services.fal;
  fakes::BotApi& bot = services.telegram;
  services.speech.standing({200, testsupport::voice_mp3(), "audio/mpeg"});
  services.store_keys(machine.state);
  keep({job("reel", {}, jobs::Action::Video, "Сними кота.")});
  auto r = runner();
  services.point(r.context.services);
  r.settings.data_dir = machine.dir / "data";
  namespace people = dedivu_duze::people;
  // Гость lacks the Video skill; of the two who have it, only the first, 555, receives the reel.
  r.settings.people.list = {{"101", "Гость", {people::Skill::Images}},
                            {"555", "Хозяин", {people::Skill::Video}},
                            {"777", "Жена", {people::Skill::Video}}};
  answers = {"Вот сценарий:\n" + zizada_vazuvora::script::pretty(testsupport::roof_scenario({"Рассвет", "Крыша"})) +
             "\nСнимай."};

  // By the reel's first paid request the run is saved as begun, so a daemon
  // killed from here on does not find the job due and order a second reel.
  std::optional<jobs::LastRun> while_shooting;
  // Reads the file at the first paid submission only, catching the record saved before the shoot
  // began.
  fal.on_submission([&] {
    if (!while_shooting) while_shooting = jobs::Jobs::load(machine.state / "jobs.json").get("reel")->last;
  });
  const std::string out = run(r, "reel");
  EXPECT_THAT(out, testing::StartsWith("задача reel: начала\nзадача reel: готово за ")) << out;
  ASSERT_TRUE(while_shooting);
  ASSERT_TRUE(std::holds_alternative<jobs::Failed>(*while_shooting));
  EXPECT_EQ(std::get<jobs::Failed>(*while_shooting).error, "ролик снимался, и запуск оборвался");
  const auto said = std::get<jobs::Ok>(last("reel")).said;
  EXPECT_THAT(said, testing::StartsWith("ролик «Кот на крыше»: 2 кадров, 6 с экранного времени, снято за "));
  EXPECT_THAT(said, testing::EndsWith(". Отправлен в телеграм"));
  EXPECT_EQ(fal.posts(), 4u) << "a still and a clip per shot, nobody choosing";

  const auto sent = bot.calls("sendVideo");
  ASSERT_EQ(sent.size(), 1u) << "the second person gets nothing";
  EXPECT_EQ(sent[0].token, testsupport::ReelServices::kBotToken);
  EXPECT_EQ(sent[0].part("chat_id").bytes, "555");
  EXPECT_EQ(sent[0].part("caption").bytes, "Кот на крыше");
  const fs::path reel = r.settings.data_dir / "video" / "Кот на крыше" / "ролик.mp4";
  // Sizes always match the file; the bytes are compared only when the fake kept them.
  EXPECT_EQ(sent[0].part("video").size, fs::file_size(reel));
  if (!sent[0].part("video").bytes.empty()) {
    EXPECT_EQ(sent[0].part("video").bytes, testsupport::read_file(reel));
  }
  // The reel is probed: a 1080×1920 video stream, an AAC audio stream and about 6 s, two shots of
  // 3 s.
  const auto probed = testsupport::probe(reel);
  std::vector<std::string> streams;
  for (const auto& stream : probed["streams"]) {
    streams.push_back(stream["codec_type"].get<std::string>() + ":" + stream["codec_name"].get<std::string>());
    if (stream["codec_type"] == "video") {
      EXPECT_EQ(stream["width"], 1080);
      EXPECT_EQ(stream["height"], 1920);
    }
  }
  EXPECT_THAT(streams, testing::Contains("audio:aac")) << probed.dump();
  EXPECT_NEAR(testsupport::seconds_of(probed), 6.0, 0.3);
}

// An unknown id prints nothing and publishes nothing; a job already in the running set is refused
// with one line, asks nothing and keeps its Never record.
TEST_F(RunJobs, UnknownIdsAndRunningJobsStartNothing) {
  keep({job("plain", {}, std::nullopt)});
  auto r = runner();
  const auto before = snapshots->get("jobs");
  EXPECT_EQ(run(r, "nobody"), "");
  EXPECT_EQ(snapshots->get("jobs"), before);
  EXPECT_TRUE(asked.empty());

  // Putting the id in the running set by hand stands for a run still in progress.
  store->running.insert("plain");
  EXPECT_EQ(run(r, "plain"), "задача plain: ещё идёт прошлый запуск — новый не начат\n");
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(std::holds_alternative<jobs::Never>(last("plain")));
}

TEST_F(RunJobs, AMailJobGetsTheUnreadLetters) {
  if (!testsupport::Dovecot::installed())
    GTEST_SKIP() << "dovecot is not installed (scripts/deps installs dovecot-imapd)";
  // A real IMAP server on a free port holds one unread letter, delivered before it starts.
  auto port = static_cast<std::uint16_t>(dedivu_duze::testing::Port(false).port());
  testsupport::Dovecot server({.imap_port = port});
  server.deliver("", "1700000001.M1P1.test",
                 "From: Анна <anna@example.org>\r\nSubject: Встреча\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\n\r\n"
                 "Давай в четверг.\r\n");
  server.start();
  keep({job("sweep", {jobs::Context::Mail}, std::nullopt)});
  secrets::set(machine.state, "IMAP_PASSWORD", "пароль-почты");
  answers = {"Разобрано"};
  auto r = runner();
  r.settings.mailbox = dedivu_duze::mail::Mailbox{"localhost", port, "owner", "INBOX"};
  // perform gives the mail options the context's CA file, so the server's own authority must be
  // set here.
  r.context.http.ca_file = server.ca_file().string();
  EXPECT_EQ(run(r, "sweep"), "задача sweep: начала\nзадача sweep: готово за 0 с\n");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "Сделай дело.\n\n\nНепрочитанных писем: 1\n— Анна <anna@example.org> | Встреча | Давай в четверг.\n");
}

// ---- the scheduler ----------------------------------------------------------

jobs::Job daily(std::string id, std::uint32_t hour, std::uint32_t minute, jobs::LastRun last = jobs::Never{}) {
  // An enabled daily job at hour:minute local time with the given last run, Never by default.
  auto j = job(std::move(id), {}, std::nullopt);
  j.schedule = jobs::Daily{hour, minute};
  j.enabled = true;
  j.last = std::move(last);
  return j;
}

jobs::Job every(std::string id, std::uint32_t hours, jobs::LastRun last = jobs::Never{}) {
  auto j = job(std::move(id), {}, std::nullopt);
  j.schedule = jobs::EveryHours{hours};
  j.enabled = true;
  j.last = std::move(last);
  return j;
}

// An Ok record at `at`, one second long.
jobs::LastRun ran_at(std::int64_t at) { return jobs::Ok{static_cast<std::uint64_t>(at), 1, "было"}; }

// Each case sets its own TZ, store and clock and lets the scheduler make `checks` checks, one a
// minute after the start.
TEST_F(RunJobs, TheSchedulerRunsWhatIsDueEachMinute) {
  // Starts are UTC: 05:29:30Z is 08:29:30 in Moscow and 06:29:30 in Berlin.
  struct Case {
    const char* name;
    const char* tz;
    std::int64_t start;
    std::function<std::vector<jobs::Job>(std::int64_t start)> jobs;
    int checks;
    std::string printed;
    std::map<std::string, std::int64_t> ran_at;  // job → seconds after the start its run ended
    bool slow_first = false;                     // the first run takes ten minutes
  };
  const std::int64_t t0 = 1742966970;  // 2025-03-26 05:29:30Z
  // Traces: brief at 08:29:30 runs at the first check, 60 s on. With 20 h since its last run old
  // is due; recent, at 5 h, is not. Slow starts at 08:27:30, runs at the first check and takes ten
  // minutes, ending at 660 s, past brief's 08:30. Sweep last ran 3 h 58 min before the start: at
  // the first check 3 h 59 min have passed, at the second 4 h. In Berlin the start is 06:29:30, so
  // only berlin's 06:30 is due.
  const Case cases[] = {
      {"started 08:29:30, a daily 08:30 never run runs at the first check",
       "Europe/Moscow",
       t0,
       [](std::int64_t) { return std::vector{daily("brief", 8, 30)}; },
       4,
       "задача brief: начала\nзадача brief: готово за 0 с\n",
       {{"brief", 60}}},
      {"last run 20 hours ago runs, 5 hours ago does not",
       "Europe/Moscow",
       t0,
       [](std::int64_t s) {
         return std::vector{daily("old", 8, 30, ran_at(s - 20 * 3600)), daily("recent", 8, 30, ran_at(s - 5 * 3600))};
       },
       6,
       "задача old: начала\nзадача old: готово за 0 с\n",
       {{"old", 60}}},
      {"a ten-minute run from 08:28 makes the next check miss the window",
       "Europe/Moscow",
       t0 - 120,
       [](std::int64_t) {
         return std::vector{every("slow", 4), daily("brief", 8, 30)};
       },
       3,
       "задача slow: начала\nзадача slow: готово за 600 с\n",
       {{"slow", 660}},
       true},
      {"every four hours: not at 3 h 59 min, at 4 h",
       "Europe/Moscow",
       t0,
       [](std::int64_t s) { return std::vector{every("sweep", 4, ran_at(s + 60 - (4 * 3600 - 60)))}; },
       3,
       "задача sweep: начала\nзадача sweep: готово за 0 с\n",
       {{"sweep", 120}}},
      {"two due jobs run one after another in file order",
       "Europe/Moscow",
       t0,
       [](std::int64_t) {
         return std::vector{every("b", 0, ran_at(0)), every("a", 1)};
       },
       1,
       "задача b: начала\nзадача b: готово за 0 с\nзадача a: начала\nзадача a: готово за 0 с\n",
       {{"b", 60}, {"a", 60}}},
      {"under another TZ the local hour is that zone's",
       "Europe/Berlin",
       t0,
       [](std::int64_t) {
         return std::vector{daily("moscow", 8, 30), daily("berlin", 6, 30)};
       },
       3,
       "задача berlin: начала\nзадача berlin: готово за 0 с\n",
       {{"berlin", 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard zone("TZ", c.tz);
    keep(c.jobs(c.start));
    common::ManualClock at{std::chrono::system_clock::from_time_t(c.start)};
    auto r = runner(at);
    int questions = 0;
    auto ask = r.agent;
    // Advances the run's clock ten minutes at the first question only, so that run lasts 600 s;
    // later questions pass through.
    r.agent = [&, ask, slow = c.slow_first] {
      if (slow && questions++ == 0) at.advance(std::chrono::minutes(10));
      return ask();
    };
    // More answers than any case asks for.
    answers = std::deque<std::string>(8, "Готово");

    boost::asio::io_context io;
    // The scheduler gets its own shared copy of the runner; an exception that ends it is ignored.
    boost::asio::co_spawn(io, schedule(std::make_shared<const JobRunner>(r)), [](std::exception_ptr) {});
    testing::internal::CaptureStdout();
    // Once the wait after the last check has begun, that check's runs are over.
    while (at.slept() < std::chrono::minutes(c.checks + 1) && io.run_one()) {
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    for (const auto& [id, after] : c.ran_at) {
      // Read from the store in memory rather than the file, since within a pass a plain run's
      // record is saved only at the pass's end.
      auto* ok = std::get_if<jobs::Ok>(&store->jobs.get(id)->last);
      ASSERT_TRUE(ok) << id;
      EXPECT_EQ(ok->at, static_cast<std::uint64_t>(c.start + after)) << id;
    }
  }
}

// A pass of due jobs writes "jobs.json" once at its end and publishes "jobs"
// once, except that a run whose action acted outside (a calendar keeper, a
// reel) saves the whole list at once: a kill after it must not make the
// changes, or pay for a reel, again.
TEST_F(RunJobs, APassSavesAndPublishesOnceUnlessARunActed) {
  // Zero-hour jobs that never ran are all due at the first check, so one pass runs all five in
  // file order.
  auto keeper = every("keeper", 0);
  keeper.action = jobs::Action::Calendar;
  auto reel = every("reel", 0);
  reel.action = jobs::Action::Video;
  keep({every("a", 0), keeper, every("b", 0), reel, every("c", 0)});
  const std::int64_t start = 1742966970;
  common::ManualClock at{std::chrono::system_clock::from_time_t(start)};
  auto r = runner(at);
  r.settings.data_dir = machine.dir / "data";
  // The keeper gets an empty change list, which succeeds without Google; the reel gets no scenario
  // and fails after its begun record is saved.
  answers = {"Готово", R"({"changes": []})", "Готово", "Сценария нет", "Готово"};

  // Which jobs have a recorded run, in the file and in the snapshot.
  auto run_in = [](const jobs::Jobs& all) {
    std::string ran;
    for (const auto& j : all.jobs)
      if (!std::holds_alternative<jobs::Never>(j.last)) ran += j.id + " ";
    return ran;
  };
  auto published = [&] {
    std::string ran;
    for (const auto& j : json(snapshots->get("jobs")))
      if (j["last"]["state"] != "never") ran += j["id"].get<std::string>() + " ";
    return ran;
  };
  std::vector<std::pair<std::string, std::string>> seen;  // (saved, published) as each run asks the agent
  auto ask = r.agent;
  // Taken as each run asks, before its own record: what the file and the snapshot held at that
  // moment.
  r.agent = [&, ask] {
    seen.emplace_back(run_in(jobs::Jobs::load(machine.state / "jobs.json")), published());
    return ask();
  };

  boost::asio::io_context io;
  boost::asio::co_spawn(io, schedule(std::make_shared<const JobRunner>(r)), [](std::exception_ptr) {});
  testing::internal::CaptureStdout();
  while (at.slept() < std::chrono::minutes(2) && io.run_one()) {
  }
  testing::internal::GetCapturedStdout();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", ""},                  // a
      {"", ""},                  // keeper: a's record waits for the end of the pass
      {"a keeper ", ""},         // b: the keeper saved the list at once, with a's record
      {"a keeper ", ""},         // reel
      {"a keeper b reel ", ""},  // c: a reel job, paid for outside, is saved at once too
  };
  // The published side stays empty throughout: within a pass nothing is published until the pass
  // ends.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(run_in(jobs::Jobs::load(machine.state / "jobs.json")), "a keeper b reel c ")
      << "saved at the end of the pass";
  EXPECT_EQ(published(), "a keeper b reel c ");
}

}  // namespace jobs_run_test
}  // namespace virezov
