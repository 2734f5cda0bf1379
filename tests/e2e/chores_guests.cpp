// The chores scenario's last steps (chores_scenario.hpp): the guest list from
// the node, a guest's picture while a stranger is ignored, a daemon killed
// while a paid picture waits on fal, and the month's books.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/chores_scenario.hpp"

namespace chores_scenario {

namespace e2e_chores_guests_test {

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); }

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

}  // namespace e2e_chores_guests_test

void ChoresScenario::serve_the_guests_and_close_the_books() {
  using namespace e2e_chores_guests_test;  // this file's helpers
  auto& node = *paired_node;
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

}  // namespace chores_scenario
