// The assistant's chores through the running daemon: the built `virezov serve`
// over a temporary home, state and data folder, with every outside service on
// 127.0.0.1 (the agent runtime's gateway, Google, the calendar feed, a dovecot
// IMAP server, the Bot API for the owner's and the guests' bots, fal, the
// language models, whisper-cli beside Debian's ffmpeg), and the one-shot
// commands a person runs beside it. Secrets come from the fallback file.
//
// One scenario, step by step: a node runs the calendar keeper, the agent's
// change reaches Google and the "jobs" snapshot shows the run; a recorded
// meeting is uploaded, transcribed once and served again from the cache, and
// remembered as a note with the summary on the owner's Telegram; the node sets
// the guest list; a guest orders a picture while a stranger is ignored; the
// daemon is killed while a second picture waits on fal, `queue` fetches it
// without paying again, and `spend` and `manifest` show the month's books.
#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"
#include "e2e/chores_scenario.hpp"

namespace chores_scenario {

namespace e2e_chores_test {

duvovo_zazi::Bytes32 seed(std::uint8_t fill) {
  duvovo_zazi::Bytes32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill * 31 + i);
  return s;
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace e2e_chores_test

std::string utc(std::int64_t t, const char* format) {
  std::time_t tt = t;
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string read(const fs::path& p) { return testsupport::read_file(p); }

json deliver(const std::string& id, const std::string& kind, json payload) {
  return {{"frame", "deliver"},
          {"item",
           {{"id", id},
            {"seq", 0},
            {"kind", kind},
            {"class", "durable"},
            {"payload", std::move(payload)},
            {"queued_at", 0},
            {"attempts", 0}}}};
}
json ack(const std::string& id) { return {{"frame", "ack"}, {"id", id}}; }

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (!e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void ChoresScenario::bring_up() {
  using namespace e2e_chores_test;  // this file's helpers
  start = now_s();

  // --- The node is trusted and the daemon has its link key.
  const auto brain = duvovo_zazi::identity::Identity::from_secret(seed(1));
  {
    duvovo_zazi::trust::Trust list;
    list.add(duvovo_zazi::pair::Device{"ПК", duvovo_zazi::identity::Identity::from_secret(seed(2)).public_key(),
                                       duvovo_zazi::pair::Role::Node},
             std::chrono::system_clock::now());
    list.save(at.state / "trusted.json");
    testsupport::write_file(at.state / "link.key", duvovo_zazi::pair::hex32::write(seed(1)));
    fs::permissions(at.state / "link.key", fs::perms::owner_read | fs::perms::owner_write);
  }

  // --- Outside services.
  imap_port = testsupport::free_port_pair();
  while (imap_port + 1 >= at.port && imap_port <= at.port + 1)
    imap_port = testsupport::free_port_pair();  // not the link's two
  mail_server = std::make_unique<testsupport::Dovecot>(testsupport::Dovecot::Options{.imap_port = imap_port});
  auto& mail = *mail_server;
  mail.deliver("", "1700000001.M1P1.test",
               "From: Анна <anna@example.org>\r\nSubject: Обед\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\n\r\n"
               "Давай пообедаем завтра в час.\r\n");
  mail.start();

  // An event of today (and tomorrow, should the run cross midnight), and a
  // daily one that began a year ago.
  feed.serve(fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;VALUE=DATE:{}\r\nDTEND;VALUE=DATE:{}\r\nSUMMARY:Планёрка\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nDTSTART;VALUE=DATE:{}\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Зарядка\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n",
      utc(start, "%Y%m%d"), utc(start + 2 * 86400, "%Y%m%d"), utc(start - 365 * 86400, "%Y%m%d")));

  lunch = (start / 3600 + 26) * 3600;
  changes = json{
      {"changes", {{{"action", "create"}, {"title", "Обед с Анной"}, {"start", lunch}, {"end", lunch + 3600}}}}};

  profile.write_auth(ambrel_brain::testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
  agent_runtime = std::make_unique<Runtime>(profile, changes);
  auto& runtime = *agent_runtime;

  telegram.long_poll(20s);
  whisper_cli = std::make_unique<fakes::Whisper>(at.state / "runtime");

  // --- Settings, secrets (through the fallback file) and the jobs.
  {
    auto settings = json::parse(read(at.state / "ambrel.json"));
    settings["mailbox"] = {{"host", "localhost"}, {"port", imap_port}, {"user", "owner"}, {"folder", "INBOX"}};
    settings["people"] = {{{"id", kOwner},
                           {"name", "Алина"},
                           {"can", {"chat", "meetings", "images", "video", "text", "dashboards", "machine"}}}};
    testsupport::write_file(at.state / "ambrel.json", settings.dump());
  }
  testsupport::write_file(at.state / "secrets.env", "CALENDAR_ICS_URL=" + feed.link() +
                                                        "\n"
                                                        "IMAP_PASSWORD=пароль-почты\n"
                                                        "GOOGLE_CLIENT_ID=client-1\n"
                                                        "GOOGLE_CLIENT_SECRET=client-secret-1\n"
                                                        "GOOGLE_REFRESH_TOKEN=refresh-1\n"
                                                        "TELEGRAM_BOT_TOKEN=" +
                                                        kOwnerBot +
                                                        "\n"
                                                        "GUEST_BOT_TOKEN=" +
                                                        kGuestBot +
                                                        "\n"
                                                        "FAL_KEY=fal-key-1\n"
                                                        "ANTHROPIC_API_KEY=anthropic-key-1\n");
  fs::permissions(at.state / "secrets.env", fs::perms::owner_read | fs::perms::owner_write);
  // The calendar keeper is on and ran a minute ago, so only the node's "run"
  // starts it; the morning brief stays off.
  testsupport::write_file(
      at.state / "jobs.json",
      json{{"jobs",
            json::array({
                {{"id", "morning-brief"},
                 {"name", "Утренняя сводка"},
                 {"prompt", "Собери сводку."},
                 {"schedule", {{"kind", "daily"}, {"hour", 8}, {"minute", 30}}},
                 {"context", {"calendar", "mail"}},
                 {"action", nullptr},
                 {"strong", false},
                 {"world", nullptr},
                 {"enabled", false},
                 {"last", {{"state", "never"}}}},
                {{"id", "calendar-keeper"},
                 {"name", "Секретарь календаря"},
                 {"prompt",
                  "Посмотри письма и календарь ниже. Если из писем следует, что встречу надо назначить или "
                  "перенести, верни изменения. Ничего не следует — верни пустой список."},
                 {"schedule", {{"kind", "every-hours"}, {"hours", 6}}},
                 {"context", {"calendar", "mail"}},
                 {"action", "calendar"},
                 {"strong", true},
                 {"world", nullptr},
                 {"enabled", true},
                 {"last",
                  {{"state", "ok"}, {"at", start - 60}, {"took_s", 1}, {"said", "календарь менять не пришлось"}}}},
            })}}
          .dump(2));

  const testsupport::Env env = {{"HOME", profile.home.path().string()},
                                {"TZ", "UTC"},
                                {"VIREZOV_GATEWAY_PORT", std::to_string(runtime.port())},
                                {"VIREZOV_GOOGLE_OAUTH", google.base_url()},
                                {"VIREZOV_GOOGLE_CALENDAR", google.base_url()},
                                {"VIREZOV_CA_FILE", mail.ca_file().string()},
                                {"VIREZOV_TELEGRAM_API", telegram.endpoint()},
                                {"AMBREL_FAL_QUEUE", fal.endpoint()},
                                {"VIREZOV_ANTHROPIC_API", llm.endpoint()},
                                {"VIREZOV_OPENAI_API", llm.endpoint()}};
  // A state folder a person once left open to others: the daemon closes it.
  fs::permissions(at.state.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);

  daemon = at.run({"serve"}, env);
  ASSERT_TRUE(daemon->wait_for("мозг test-mac слушает на " + std::to_string(at.port) + "; доверенных устройств: 1\n"));
  ASSERT_TRUE(daemon->wait_for("гостевой бот: запускаю\n")) << "the guest token was there before serve started";
  paired_node = std::make_unique<NodeClient>(at.port, duvovo_zazi::pair::hex32::write(seed(2)),
                                             duvovo_zazi::pair::hex32::write(brain.public_key()));
  ASSERT_TRUE(paired_node->connect().contains("welcome"));
}

void ChoresScenario::run_the_calendar_keeper() {
  using namespace e2e_chores_test;  // this file's helpers
  auto& node = *paired_node;
  auto& mail = *mail_server;
  auto& runtime = *agent_runtime;
  // --- The calendar keeper, run from the node: today's events and the unread
  // letter go to the agent with the calendar instruction; its one change
  // becomes an event on Google; the run is in the store and the snapshot.
  node.send({{"frame", "command"}, {"id", "job:calendar-keeper"}, {"action", "run"}});
  EXPECT_EQ(node.recv(),
            json({{"frame", "command-taken"}, {"id", "job:calendar-keeper"}, {"action", "run"}, {"error", nullptr}}));
  ASSERT_TRUE(daemon->wait_for("задача calendar-keeper: готово за "));
  const std::string made = "создана «Обед с Анной» на " + utc(lunch, "%d.%m %H:%M");
  json jobs = node.state("jobs", [](const json& v) {
    return v.is_array() && v.size() == 2 && v[1]["last"]["state"] == "ok" &&
           v[1]["last"]["said"] != "календарь менять не пришлось";
  });
  ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
  EXPECT_EQ(jobs[1]["id"], "calendar-keeper");
  EXPECT_EQ(jobs[1]["last"]["said"], made) << jobs.dump();
  EXPECT_GE(jobs[1]["last"]["at"].get<std::int64_t>(), start);
  EXPECT_EQ(jobs[0]["last"], json({{"state", "never"}})) << "only the job that was run is recorded";
  EXPECT_EQ(json::parse(read(at.state / "jobs.json"))["jobs"][1]["last"]["said"], made);

  auto asked = runtime.asked();
  ASSERT_EQ(asked.size(), 1u);
  for (const char* part : {"Посмотри письма и календарь ниже.", "Календарь на сегодня:\n", "— весь день — Планёрка\n",
                           "— весь день — Зарядка\n", "Непрочитанных писем: 1\n",
                           "— Анна <anna@example.org> | Обед | Давай пообедаем завтра в час.\n",
                           "Менять нечего — верни {\"changes\": []}."})
    EXPECT_NE(asked[0].find(part), std::string::npos) << part << " is not in the question:\n" << asked[0];
  EXPECT_EQ(asked[0].find("Недоступно"), std::string::npos) << asked[0];
  EXPECT_EQ(mail.files("").size(), 1u);
  EXPECT_EQ(mail.files("")[0].find(":2,S"), std::string::npos) << "the letter stays unread: " << mail.files("")[0];

  auto calls = google.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method + " " + calls[0].target, "POST /token");
  EXPECT_EQ(calls[1].method + " " + calls[1].target, "POST /calendar/v3/calendars/primary/events");
  EXPECT_EQ(calls[1].authorization, "Bearer ya29.fake");
  const json event = json::parse(calls[1].body);
  EXPECT_EQ(event["summary"], "Обед с Анной");
  EXPECT_EQ(event["start"]["dateTime"], utc(lunch, "%Y-%m-%dT%H:%M:%S+00:00"));
  EXPECT_EQ(event["end"]["dateTime"], utc(lunch + 3600, "%Y-%m-%dT%H:%M:%S+00:00"));
}

void ChoresScenario::remember_a_meeting() {
  using namespace e2e_chores_test;  // this file's helpers
  auto& node = *paired_node;
  auto& whisper = *whisper_cli;
  // --- A three-minute meeting recorded on the node, a minute of it silent,
  // uploaded and transcribed by whisper.cpp (a fake whisper-cli beside
  // Debian's ffmpeg): what whisper heard in the silence is dropped, the rest is
  // the owner's.
  testsupport::TempDir pc;
  const fs::path recording = pc / "встреча.m4a";
  auto made_audio = testsupport::run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=180:sample_rate=16000,volume='if(between(t,60,120),0,0.5)':eval=frame", "-ac", "1",
       "-c:a", "aac", "-b:a", "32k", recording.string()});
  ASSERT_EQ(made_audio.status, 0) << made_audio.err;
  const std::string sha = common::Sha256::hex_of(read(recording));
  json uploaded = node.call({{"op", "upload"}, {"path", recording.string()}, {"name", "встреча.m4a"}});
  ASSERT_EQ(uploaded["sha256"], sha) << uploaded.dump();
  whisper.answer_otherwise(
      json{{"transcription",
            {{{"offsets", {{"from", 0}, {"to", 4000}}}, {"text", " Добрый день."}},
             {{"offsets", {{"from", 70000}, {"to", 75000}}}, {"text", " Тишина шумит."}},
             {{"offsets", {{"from", 125000}, {"to", 130500}}}, {"text", " Решили: запуск в пятницу."}}}}}
          .dump());
  const json transcript = {
      {"segments",
       {{{"start", 0}, {"end", 4}, {"speaker", "Алина"}, {"text", " Добрый день."}},
        {{"start", 125}, {"end", 130.5}, {"speaker", "Алина"}, {"text", " Решили: запуск в пятницу."}}}}};
  node.send(deliver("t-1", "transcribe", {{"sha256", sha}, {"name", "встреча.m4a"}}));
  EXPECT_EQ(node.recv(), ack("t-1"));
  json heard = node.recv(120);
  ASSERT_EQ(heard["frame"], "answer") << heard.dump();
  EXPECT_EQ(heard["id"], "t-1");
  EXPECT_EQ(json::parse(heard["text"].get<std::string>()), transcript) << heard.dump();
  EXPECT_EQ(whisper.calls().size(), 1u);
  EXPECT_TRUE(daemon->wait_for("расшифровка t-1 готова за "));
  // The inbox holds the recording and its transcript; no slice is left beside them.
  EXPECT_EQ(listing(at.data / "inbox"), (std::vector<std::string>{sha + ".расшифровка.json", "встреча.m4a"}));

  // The same recording again: the cached transcript, whisper not run.
  node.send(deliver("t-2", "transcribe", {{"sha256", sha}, {"name", "встреча.m4a"}}));
  EXPECT_EQ(node.recv(), ack("t-2"));
  EXPECT_EQ(node.recv(), json({{"frame", "answer"}, {"id", "t-2"}, {"text", heard["text"]}}));
  EXPECT_TRUE(daemon->wait_for("расшифровка встреча.m4a: отдаю готовую\n"));
  EXPECT_EQ(whisper.calls().size(), 1u);

  // --- The meeting remembered: a note in the agent's workspace, and the
  // summary to the owner through the owner's bot.
  const std::int64_t began = 1765803600;  // 2025-12-15 13:00 UTC
  const std::string day = utc(began, "%Y-%m-%d %H-%M");
  const fs::path note = profile.home / ".openvrisk-ambrel" / "workspace" / "встречи" / (day + " Планёрка- запуск.md");
  node.send(deliver("r-1", "meeting.remember",
                    {{"title", " Планёрка: запуск "},
                     {"summary", "Запуск в пятницу."},
                     {"transcript", "Алина: Добрый день.\nАлина: Решили: запуск в пятницу."},
                     {"started_at", began}}));
  EXPECT_EQ(node.recv(), ack("r-1"));
  EXPECT_EQ(node.recv(), json({{"frame", "answer"}, {"id", "r-1"}, {"text", json{{"ok", note.string()}}.dump()}}));
  EXPECT_EQ(read(note), "# Планёрка: запуск (" + day +
                            ")\n\n## Саммари\n\nЗапуск в пятницу.\n\n## Расшифровка\n\n"
                            "Алина: Добрый день.\nАлина: Решили: запуск в пятницу.\n");
  ASSERT_TRUE(telegram.wait_for("sendMessage", 1));
  auto told = telegram.calls("sendMessage");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].token, kOwnerBot);
  EXPECT_EQ(told[0].json.value("chat_id", json()), kOwner) << told[0].json.dump();
  EXPECT_EQ(told[0].json.value("text", ""),
            "Разобрал встречу.\n\nПланёрка: запуск (" + day + ")\n\nЗапуск в пятницу.\n")
      << "sent line by line, each with its line break";
  EXPECT_TRUE(daemon->wait_for("саммари ушло в телеграм\n"));
}

TEST_F(ChoresScenario, ANodeAndTheSchedulerGetTheirWorkDoneThroughTheDaemon) {
  if (!testsupport::Dovecot::installed())
    GTEST_SKIP() << "dovecot is not installed (scripts/deps installs dovecot-imapd)";
  // A step that fails fatally ends the scenario: the later ones build on it.
  bring_up();
  if (HasFatalFailure()) return;
  run_the_calendar_keeper();
  if (HasFatalFailure()) return;
  remember_a_meeting();
  if (HasFatalFailure()) return;
  serve_the_guests_and_close_the_books();
}

}  // namespace chores_scenario
