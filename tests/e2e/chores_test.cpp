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
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ambrel_brain/gateway.hpp"
#include "ambrel_brain/test_runtime.hpp"
#include "common/sha256.hpp"
#include "duvovo_zazi/identity.hpp"
#include "duvovo_zazi/pair.hpp"
#include "duvovo_zazi/trust.hpp"
#include "fakes/bot_api.hpp"
#include "fakes/fal_queue.hpp"
#include "fakes/feed.hpp"
#include "fakes/gateway.hpp"
#include "fakes/google.hpp"
#include "fakes/llm.hpp"
#include "fakes/whisper.hpp"
#include "support/daemon.hpp"
#include "support/dovecot.hpp"
#include "support/node_client.hpp"
#include "support/testsupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Gateway;
using nlohmann::json;
using testsupport::eventually;
using testsupport::Installation;
using testsupport::NodeClient;
using testsupport::Running;

duvovo_zazi::Bytes32 seed(std::uint8_t fill) {
  duvovo_zazi::Bytes32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill * 31 + i);
  return s;
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `format` of the UTC time `t` (the daemon runs with TZ=UTC).
std::string utc(std::int64_t t, const char* format) {
  std::time_t tt = t;
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The agent runtime: every request is recorded; a calendar keeper's question
// is answered with one change to make, and the tokens it cost.
class Runtime {
 public:
  Runtime(const ambrel_brain::testing::RuntimeProfile& profile, json changes)
      : id_(ambrel_brain::gateway::Identity::load(profile.identity)),
        changes_(std::move(changes)),
        gateway_(Gateway::Expect{"dev-1", profile.raw_public, id_.token, true, id_.scopes},
                 [this](Gateway::Peer& p, const json& req) { answer(p, req); }) {}

  std::uint16_t port() const { return gateway_.port(); }
  std::vector<std::string> asked() const {
    std::lock_guard l(m_);
    return asked_;
  }

 private:
  void answer(Gateway::Peer& p, const json& req) {
    const std::string run = req["id"];
    const std::string text = req["params"]["message"];
    {
      std::lock_guard l(m_);
      asked_.push_back(text);
    }
    json payload = Gateway::payload("Вот изменения: " + changes_.dump() + " — всё.");
    payload["result"]["meta"]["agentMeta"] = {{"usage", {{"input", 10000}, {"output", 2000}}}};
    p.send(Gateway::accepted(run));
    p.send(Gateway::final_answer(run, payload));
  }

  ambrel_brain::gateway::Identity id_;
  json changes_;
  mutable std::mutex m_;
  std::vector<std::string> asked_;
  Gateway gateway_;  // last: its connection threads use the members above
};

std::string read(const fs::path& p) { return testsupport::read_file(p); }

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); }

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

// The names in a folder, sorted, hidden ones (the inbox's own ".part") left out.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (!e.path().filename().string().starts_with(".")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kOwnerBot = "42:owner-token";
const std::string kGuestBot = "987654321:AAHguestTokenguestTokenguest";
const std::string kOwner = "5001";
const std::string kGuest = "1001";
const std::string kStranger = "9999";

// Updates as Telegram hands them to the guest bot.
json update(std::int64_t id, const std::string& key, json body) { return {{"update_id", id}, {key, std::move(body)}}; }
json press(std::int64_t id, const std::string& user, const std::string& data) {
  const json who = {{"id", std::stoll(user)}};
  return update(id, "callback_query",
                {{"id", "cb-" + std::to_string(id)}, {"from", who}, {"message", {{"chat", who}}}, {"data", data}});
}
json photo(std::int64_t id, const std::string& user, const std::string& file_id, const std::string& caption) {
  const json who = {{"id", std::stoll(user)}};
  return update(id, "message",
                {{"from", who},
                 {"chat", who},
                 {"caption", caption},
                 {"photo", {{{"file_id", file_id + "-small"}}, {{"file_id", file_id}}}}});
}

// The texts the guest bot sent to one chat, in order.
std::vector<std::string> said_to(const fakes::BotApi& telegram, const std::string& chat) {
  std::vector<std::string> out;
  for (const auto& c : telegram.calls("sendMessage"))
    if (c.token == kGuestBot && c.json.value("chat_id", "") == chat) out.push_back(c.json.value("text", ""));
  return out;
}

// The job records of a guest that read whole, by id.
std::vector<json> records(const fs::path& dir) {
  std::vector<json> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    json r = json::parse(testsupport::read_file(it->path()), nullptr, /*allow_exceptions=*/false);
    if (!r.is_discarded()) out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  return out;
}

class ChoresScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ChoresScenario, ANodeAndTheSchedulerGetTheirWorkDoneThroughTheDaemon) {
  if (!testsupport::Dovecot::installed())
    GTEST_SKIP() << "dovecot is not installed (scripts/deps installs dovecot-imapd)";
  Installation at;
  const std::int64_t start = now_s();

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
  std::uint16_t imap_port = testsupport::free_port_pair();
  while (imap_port + 1 >= at.port && imap_port <= at.port + 1)
    imap_port = testsupport::free_port_pair();  // not the link's two
  testsupport::Dovecot mail({.imap_port = imap_port});
  mail.deliver("", "1700000001.M1P1.test",
               "From: Анна <anna@example.org>\r\nSubject: Обед\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\n\r\n"
               "Давай пообедаем завтра в час.\r\n");
  mail.start();

  fakes::Feed feed;
  // An event of today (and tomorrow, should the run cross midnight), and a
  // daily one that began a year ago.
  feed.serve(fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;VALUE=DATE:{}\r\nDTEND;VALUE=DATE:{}\r\nSUMMARY:Планёрка\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nDTSTART;VALUE=DATE:{}\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Зарядка\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n",
      utc(start, "%Y%m%d"), utc(start + 2 * 86400, "%Y%m%d"), utc(start - 365 * 86400, "%Y%m%d")));

  fakes::Google google;
  const std::int64_t lunch = (start / 3600 + 26) * 3600;  // tomorrow, on the hour
  const json changes = {
      {"changes", {{{"action", "create"}, {"title", "Обед с Анной"}, {"start", lunch}, {"end", lunch + 3600}}}}};

  ambrel_brain::testing::RuntimeProfile profile;
  profile.write_auth(ambrel_brain::testing::RuntimeProfile::operator_auth("dev-token", json{"operator.admin"}));
  Runtime runtime(profile, changes);

  fakes::BotApi telegram;
  telegram.long_poll(20s);
  fakes::Whisper whisper(at.state / "runtime");
  fakes::FalQueue fal;
  fakes::Llm llm;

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

  std::unique_ptr<Running> daemon;
  struct ShowOnFailure {
    std::unique_ptr<Running>& daemon;
    ~ShowOnFailure() {
      if (::testing::Test::HasFailure() && daemon) std::cerr << "the daemon's output:\n" << daemon->report();
    }
  } show{daemon};
  daemon = at.run({"serve"}, env);
  ASSERT_TRUE(daemon->wait_for("мозг test-mac слушает на " + std::to_string(at.port) + "; доверенных устройств: 1\n"));
  ASSERT_TRUE(daemon->wait_for("гостевой бот: запускаю\n")) << "the guest token was there before serve started";
  NodeClient node(at.port, duvovo_zazi::pair::hex32::write(seed(2)),
                  duvovo_zazi::pair::hex32::write(brain.public_key()));
  ASSERT_TRUE(node.connect().contains("welcome"));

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

  // --- The guest list from the node: the owner and two guests become the
  // settings' people and the bot's allow-list.
  const json people = {{{"id", kOwner},
                        {"name", "Алина"},
                        {"can", {"chat", "meetings", "images", "video", "text", "dashboards", "machine"}}},
                       {{"id", kGuest}, {"name", "Маша"}, {"can", {"images", "video", "text"}}},
                       {{"id", "1002"}, {"name", "Петя"}, {"can", {"text"}}}};
  node.send(deliver("g-1", "guests.set", {{"people", people}}));
  EXPECT_EQ(node.recv(), ack("g-1"));
  EXPECT_EQ(node.recv(), json({{"frame", "answer"}, {"id", "g-1"}, {"text", "гостей на маке: 3"}}));
  {
    const json saved = json::parse(read(at.state / "ambrel.json"));
    EXPECT_EQ(saved["people"], people);
    EXPECT_EQ(saved["telegram_allow_from"], json({kOwner, kGuest, "1002"}));
    EXPECT_EQ(saved["mailbox"]["port"], imap_port) << "the other settings stay";
  }

  // --- A listed guest orders a picture from her photo; a stranger's photo,
  // in the same batch before it, is not even fetched.
  testsupport::TempDir pics;
  const std::string photo_bytes = testsupport::flat_jpeg(pics.path(), "gray");
  const std::string made_bytes = testsupport::flat_jpeg(pics.path(), "white");
  telegram.file("masha-1", photo_bytes);
  telegram.file("stranger-1", photo_bytes);
  fal.file("req-1.png", made_bytes);
  llm.anthropic(fakes::Llm::anthropic_text(R"({"kind": "other", "instruction": "make the sky green"})"));
  telegram.updates(json::array({photo(1, kStranger, "stranger-1", "сделай красиво"), press(2, kGuest, "job:картинка")}),
                   kGuestBot);
  ASSERT_TRUE(eventually([&] { return said_to(telegram, kGuest).size() == 1; }));
  EXPECT_EQ(said_to(telegram, kGuest)[0], "Пришлите исходник — картинку.");
  telegram.updates(json::array({photo(3, kGuest, "masha-1", "Сделай небо зелёным")}), kGuestBot);
  ASSERT_TRUE(eventually([&] { return said_to(telegram, kGuest).size() == 3; }, 60s));
  EXPECT_EQ(said_to(telegram, kGuest),
            (std::vector<std::string>{"Пришлите исходник — картинку.", "Делаю картинку…", "Как получилось?"}));
  auto sent = telegram.calls("sendPhoto");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, kGuestBot);
  EXPECT_EQ(sent[0].part("chat_id").bytes, kGuest);
  EXPECT_EQ(sent[0].part("photo").bytes, made_bytes);
  EXPECT_EQ(telegram.calls("sendMessage").back().json["reply_markup"],
            json::parse(R"({"inline_keyboard":[[{"text":"✏️ Внести правки","callback_data":"edit"},)"
                        R"({"text":"👍 Всё супер","callback_data":"done"}]]})"));
  const fs::path guest_dir = at.state / "последняя-правка" / kGuest;
  ASSERT_TRUE(eventually([&] {
    auto r = records(guest_dir / "задачи");
    return r.size() == 1 && r[0]["состояние"] == "delivered";
  }));
  {
    const json r = records(guest_dir / "задачи")[0];
    EXPECT_EQ(r["job"], "картинку");
    EXPECT_EQ(r["исходник"], "картинка");
    EXPECT_EQ(r["модели"], json::array({"fal-ai/bytedance/seedream/v4/edit"}));
    EXPECT_EQ(r["запросы"], json::array({"req-1"}));
    ASSERT_EQ(r["промпты"].size(), 1u);
    EXPECT_NE(r["промпты"][0].get<std::string>().find("make the sky green"), std::string::npos) << r.dump();
    EXPECT_GT(r["usd"].get<double>(), 0.0);
    EXPECT_TRUE(r["беда"].is_null());
  }
  EXPECT_EQ(read(guest_dir / "просьба.txt"), "Сделай небо зелёным");
  EXPECT_EQ(read(guest_dir / "исходник.jpg"), photo_bytes);
  EXPECT_EQ(read(guest_dir / "результат.jpg"), made_bytes);
  for (const auto& c : telegram.calls()) {
    EXPECT_NE(c.query.count("file_id") ? c.query.at("file_id") : "", "stranger-1")
        << "the stranger's photo was fetched";
    EXPECT_NE(c.path, "files/stranger-1");
    EXPECT_NE(c.json.is_object() ? c.json.value("chat_id", "") : "", kStranger) << "the stranger was answered";
    if (c.has_part("chat_id")) {
      EXPECT_NE(c.part("chat_id").bytes, kStranger);
    }
  }
  EXPECT_EQ(fal.posts(), 1u);

  // --- A second picture: the daemon is killed while it waits on fal. The
  // request was paid and its ticket is on disk; `queue` fetches it without
  // submitting again, and the books close.
  fal.status("req-2", {{200, R"({"status":"IN_PROGRESS"})"}});
  fal.file("req-2.png", made_bytes);
  llm.anthropic(fakes::Llm::anthropic_text(R"({"kind": "other", "instruction": "make the sea purple"})"));
  telegram.updates(
      json::array({press(4, kGuest, "job:картинка"), photo(5, kGuest, "masha-1", "Сделай море фиолетовым")}),
      kGuestBot);
  auto waiting = [&] {
    for (const auto& c : fal.calls())
      if (c.path == "/requests/req-2/status") return true;
    return false;
  };
  ASSERT_TRUE(eventually(waiting, 60s)) << "no wait on the second request";
  const fs::path tickets = at.state / "очередь";
  ASSERT_EQ(listing(tickets).size(), 1u);
  EXPECT_EQ(testsupport::sanitizer_report(daemon->err()), "");
  EXPECT_EQ(daemon->kill().signal, SIGKILL);
  EXPECT_EQ(fal.posts(), 2u);
  ASSERT_EQ(listing(tickets).size(), 1u) << "the ticket outlives the daemon";
  EXPECT_EQ(mode_of(tickets / listing(tickets)[0]), 0600u);

  // Until it is fetched the request is open twice over: paid with no outcome
  // in the ledger, and a ticket in the queue.
  auto open = testsupport::run({testsupport::virezov(), "spend"}, at.env());
  EXPECT_TRUE(open.out.ends_with(
      "исход неизвестен (1 шт., 0.03 $) — эти запросы ушли, а результата никто не получил:\n"
      "  req-2                                    0.03 $  картинка гостю\n"
      "  Сверьте их со счётом провайдера: пересчитать эту сумму у себя нечем.\n"
      "\n"
      "в очереди fal (1 шт.) — их можно досмотреть без повторной оплаты: `virezov queue`\n"
      "  req-2                                    fal-ai/bytedance/seedream/v4/edit  картинка гостю\n"))
      << open.out;
  fal.status("req-2", {{200, R"({"status":"COMPLETED"})"}});
  testsupport::Env one_shot = at.env();
  one_shot["AMBREL_FAL_QUEUE"] = fal.endpoint();
  auto queue = testsupport::run({testsupport::virezov(), "queue"}, one_shot);
  EXPECT_EQ(queue.status, 0) << queue.err;
  EXPECT_EQ(queue.out, "req-2 (fal-ai/bytedance/seedream/v4/edit) — готово: " + fal.endpoint() + "/files/req-2.png\n");
  EXPECT_EQ(fal.posts(), 2u) << "fetched without a second submission";
  EXPECT_TRUE(listing(tickets).empty());

  // --- What the month cost: the keeper's question on the strong model
  // (10,000 tokens in, 2,000 out) under "jobs"; the two pictures on fal under
  // "images", each with its outcome line; the two looks at the guest's photo
  // by the language model under "footage". Nothing is left open.
  auto spend = testsupport::run({testsupport::virezov(), "spend"}, at.env());
  EXPECT_EQ(spend.status, 0) << spend.err;
  EXPECT_EQ(spend.out,
            "за сутки: 0.13 $\n"
            "с начала месяца: 0.13 $\n"
            "\n"
            "на что:\n"
            "  jobs             0.06 $  (1 раз)\n"
            "  images           0.06 $  (4 раз)\n"
            "  footage          0.01 $  (2 раз)\n"
            "\n"
            "кому:\n"
            "  anthropic        0.07 $\n"
            "  fal              0.06 $\n");
  auto manifest = testsupport::run({testsupport::virezov(), "manifest"}, at.env());
  EXPECT_EQ(manifest.status, 0) << manifest.err;
  for (const char* part : {"ключи (только есть или нет):\n"
                           "  FAL_KEY: есть\n"
                           "  ELEVENLABS_API_KEY: нет\n"
                           "  ANTHROPIC_API_KEY: есть\n"
                           "  OPENAI_API_KEY: нет\n"
                           "  TELEGRAM_BOT_TOKEN: есть\n"
                           "\n"
                           "деньги:\n"
                           "  с начала месяца: 0.13 $\n"
                           "  исход неизвестен: 0 запросов на 0.00 $ — досмотреть: virezov queue\n"
                           "  открытых запросов в очереди fal: 0\n"})
    EXPECT_TRUE(manifest.out.ends_with(part)) << manifest.out;
  EXPECT_EQ(manifest.out.find("fal-key-1"), std::string::npos) << "keys are shown as present, never as values";
  EXPECT_EQ(testsupport::sanitizer_report(daemon->err()), "");

  // --- After all that, nothing in the state folder is open to others: the
  // folder is 0700 and every file the daemon and the commands wrote is 0600.
  // The dashboards keep the mode their pages are read with; the runtime's
  // folder holds installed programs.
  EXPECT_EQ(mode_of(at.state.path()), 0700u);
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(at.state.path()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), at.state.path());
    const std::string top = rel.begin()->string();
    if (top == "runtime" || top == "дашборды" || top == "витрина.json") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files.push_back(rel.string());
    EXPECT_EQ(mode_of(it->path()) & 077, 0u) << rel << " is open to others";
  }
  for (const char* written : {"расходы.jsonl", "jobs.json", "ambrel.json", "последняя-правка/1001/просьба.txt",
                              "последняя-правка/1001/исходник.jpg", "последняя-правка/1001/результат.jpg"})
    EXPECT_NE(std::find(files.begin(), files.end(), written), files.end()) << written << " was not looked at";
}

}  // namespace
