#include "dedivu_duze/telegram/guestbot.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "common/thread.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/telegram/sender.hpp"

namespace dedivu_duze::guestbot {

namespace unicode = common::unicode;
using namespace std::chrono_literals;

// ---- token scrubbing ----

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool key_char(char c) { return digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'; }

}  // namespace

std::string без_токена(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t found = text.find("bot", at);
    if (found == std::string_view::npos) break;
    std::size_t after = found + 3;
    out.append(text.substr(at, after - at));
    at = after;
    std::size_t p = after;
    while (p < text.size() && digit(text[p])) ++p;
    if (p - after >= 5 && p < text.size() && text[p] == ':') {
      std::size_t q = p + 1;
      while (q < text.size() && key_char(text[q])) ++q;
      if (q - (p + 1) >= 20) {
        out += "<ключ скрыт>";
        at = q;
      }
    }
  }
  out.append(text.substr(at));
  return out;
}

std::string без_токена(std::string_view text, std::string_view token) {
  std::string out = без_токена(text);
  if (token.empty()) return out;
  constexpr std::string_view hidden = "<ключ скрыт>";
  for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + hidden.size()))
    out.replace(at, token.size(), hidden);
  return out;
}

// ---- reading what Telegram sends ----

std::optional<std::int64_t> integer(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::int64_t(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::vector<Json>> read_updates(std::string_view body) {
  Json reply = common::json::from_outside(body);
  if (reply.is_discarded()) throw Error("телеграм ответил на getUpdates не JSON");
  if (!reply.is_object()) return std::nullopt;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_array()) return std::nullopt;
  return result->get<std::vector<Json>>();
}

std::optional<std::int64_t> update_id(const Json& update) {
  if (!update.is_object()) return std::nullopt;
  auto id = update.find("update_id");
  return id == update.end() ? std::nullopt : integer(*id);
}

std::optional<std::string> sender(const Json& update) {
  if (!update.is_object()) return std::nullopt;
  for (const char* kind : {"callback_query", "message"}) {
    auto part = update.find(kind);
    if (part == update.end() || !part->is_object()) continue;
    auto from = part->find("from");
    if (from == part->end() || !from->is_object()) continue;
    auto id = from->find("id");
    if (id == from->end()) continue;
    if (auto n = integer(*id)) return std::to_string(*n);
  }
  return std::nullopt;
}

// ---- the job gate ----

Место::~Место() {
  if (!gate_) return;
  {
    std::lock_guard g(gate_->m);
    if (gate_->queue.running > 0) --gate_->queue.running;
  }
  gate_->cv.notify_one();
}

// ---- folders and keyboards ----

fs::path last_dir(const fs::path& state_dir) { return state_dir / "последняя-правка"; }

fs::path last_dir_for(const fs::path& last_dir, std::string_view user) {
  std::string clean;
  std::size_t at = 0;
  for (int n = 0; n < 64 && at < user.size(); ++n) {
    unicode::Decoded d = unicode::decode(user.substr(at));
    char c = user[at];
    bool keep = d.length == 1 && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    clean += keep ? c : '_';
    at += d.length;
  }
  return last_dir / (clean.empty() ? std::string("неизвестный") : clean);
}

void keep_last_result(const fs::path& last_dir, std::string_view user, std::string_view bytes,
                      std::string_view extension) {
  try {
    common::files::write_private(last_dir_for(last_dir, user) / fmt::format("результат.{}", extension), bytes);
  } catch (const std::exception&) {
    // A result that cannot be kept only means "resend" has nothing to offer later.
  }
}

OrderedJson keyboard_menu(const std::vector<guest::Button>& buttons) {
  telegram::Rows rows;
  for (const auto& b : buttons) rows.push_back({b});
  return telegram::клавиатура(rows);
}

OrderedJson keyboard_resend() { return telegram::клавиатура({{{"📩 Прислать ещё раз", "resend"}}}); }

OrderedJson keyboard_review() {
  return telegram::клавиатура({{{"✏️ Внести правки", "edit"}, {"👍 Всё супер", "done"}}});
}

// ---- the bot ----

struct Работа {
  std::shared_ptr<const people::People> people;
  Json update;
};

// One guest's queue. The map holds the sending side; the lane thread takes
// from it until the queue is closed and empty.
struct Bot::Lane {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Работа> work;
  bool closed = false;

  void put(Работа w) {
    {
      std::lock_guard g(m);
      work.push_back(std::move(w));
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard g(m);
      closed = true;
    }
    cv.notify_one();
  }
  // The next update; std::nullopt once the lane is closed and empty, or when
  // nothing came for `idle` (then `idled` is set).
  std::optional<Работа> take(std::chrono::milliseconds idle, bool& idled) {
    std::unique_lock l(m);
    idled = !cv.wait_for(l, idle, [&] { return closed || !work.empty(); });
    if (work.empty()) return std::nullopt;
    Работа w = std::move(work.front());
    work.pop_front();
    return w;
  }
};

class Bot::Borrowed {
 public:
  Borrowed(Bot& bot, std::unique_ptr<telegram::Connection> c) : bot_(bot), c_(std::move(c)) {}
  Borrowed(Borrowed&&) = default;
  ~Borrowed() {
    if (!c_) return;
    std::unique_ptr<telegram::Connection> spare;  // one past those kept: closed here, outside the lock
    std::lock_guard g(bot_.pool_m_);
    if (bot_.pool_.size() < kKeptConnections) bot_.pool_.push_back(std::move(c_));
    else spare = std::move(c_);
  }
  telegram::Connection* operator->() { return c_.get(); }

 private:
  Bot& bot_;
  std::unique_ptr<telegram::Connection> c_;
};

Bot::Bot(std::string token, const Setup& setup) : token_(std::move(token)), setup_(setup) {
  if (!setup_.out) setup_.out = [](std::string_view l) { common::out::line(l); };
  if (!setup_.err) setup_.err = [](std::string_view l) { common::out::err(l); };
  if (!setup_.clock) setup_.clock = &common::Clock::system();
}

std::shared_ptr<Bot> Bot::make(std::string token, const Setup& setup) {
  return std::shared_ptr<Bot>(new Bot(std::move(token), setup));
}

Bot::~Bot() { close_lanes(); }

Bot::Borrowed Bot::borrow() {
  {
    std::lock_guard g(pool_m_);
    if (!pool_.empty()) {
      auto c = std::move(pool_.back());
      pool_.pop_back();
      return Borrowed(*this, std::move(c));
    }
  }
  // The client is built when first needed and again after a factory failure
  // (a proxy setting that cannot be used), never replaced by a direct one.
  try {
    return Borrowed(*this, std::make_unique<telegram::Connection>(setup_.api, token_, kBotTimeout));
  } catch (const std::exception& e) {
    throw Error(без_токена(e.what(), token_));
  }
}

Bot::Poll Bot::updates(std::int64_t offset) {
  auto c = borrow();
  net::Response reply;
  try {
    reply = c->get("getUpdates", {{"offset", std::to_string(offset)}, {"timeout", "50"}});
  } catch (const std::exception& e) {
    throw Error(без_токена(e.what(), token_));
  }
  return {read_updates(reply.body), telegram::retry_after(reply)};
}

void Bot::run(const std::function<bool()>& stop) {
  std::int64_t offset = 0;
  for (;;) {
    if (stop()) return;
    {
      // Backpressure: updates not asked for stay with Telegram, not here.
      std::unique_lock l(backlog_m_);
      if (backlog_ > setup_.backlog_high) {
        paused_ = true;
        while (backlog_ > setup_.backlog_low) {
          l.unlock();
          const bool stopping = stop();
          l.lock();
          if (stopping) break;
          drained_.wait_for(l, kPollPause, [&] { return backlog_ <= setup_.backlog_low; });
        }
        paused_ = false;
      }
    }
    if (stop()) return;
    Poll poll;
    try {
      poll = updates(offset);
    } catch (const std::exception& e) {
      setup_.err(fmt::format("гостевой бот: {}", без_токена(e.what(), token_)));
      setup_.clock->sleep_for(kPollPause);
      continue;
    }
    // A refusal (a revoked token, a second poller) is quiet but must not turn
    // into an unbroken stream of requests; a throttled bot that polls again
    // before the pause Telegram asked for only prolongs it.
    if (!poll.batch) {
      setup_.clock->sleep_for(std::max<common::Clock::Duration>(kPollPause, poll.retry_after.value_or(kPollPause)));
      continue;
    }
    for (Json& update : *poll.batch) {
      if (auto id = update_id(update)) offset = *id;
      std::shared_ptr<const people::People> people;
      try {
        if (setup_.people) people = setup_.people();
      } catch (const std::exception&) {
        // Unreadable settings: nobody is known, so this update is dropped.
      }
      if (!people) people = std::make_shared<const people::People>();
      отправить_на_дорожку(std::move(people), std::move(update));
      if (offset < std::numeric_limits<std::int64_t>::max()) ++offset;
    }
  }
}

void Bot::отправить_на_дорожку(people::People people, Json update) {
  отправить_на_дорожку(std::make_shared<const people::People>(std::move(people)), std::move(update));
}

void Bot::отправить_на_дорожку(std::shared_ptr<const people::People> people, Json update) {
  std::optional<std::string> who = sender(update);
  if (!who || !people) return;
  // Nothing is done for a stranger (no lane, no download, no message) but
  // the answer that stops his button spinning.
  const auto& list = people->list;
  if (std::none_of(list.begin(), list.end(), [&](const people::Person& p) { return p.id == *who; })) {
    if (const Json* query = common::json::find(update, {"callback_query", "id"}); query && query->is_string())
      answer_callback(query->get_ref<const std::string&>());
    return;
  }
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard g(backlog_m_);
    ++backlog_;
  }
  {
    std::lock_guard g(lanes_m_);
    if (auto it = lanes_.find(*who); it != lanes_.end()) {
      it->second->put({std::move(people), std::move(update)});
      return;
    }
    lane = std::make_shared<Lane>();
    lane->put({std::move(people), std::move(update)});
    lanes_[*who] = lane;
    ++started_;
    ++running_;
  }
  try {
    common::thread::detach("гость-дорожка", [bot = shared_from_this(), lane, who = *who] {
      for (;;) {
        bool idled = false;
        std::optional<Работа> w = lane->take(bot->setup_.lane_idle, idled);
        if (!w) {
          if (idled && !bot->retire(who, lane)) continue;  // an update came meanwhile
          break;
        }
        bot->taken();
        try {
          if (bot->setup_.handle) bot->setup_.handle(bot, *w->people, w->update);
        } catch (const std::exception& e) {
          // One failed update is lost; the guest's next ones still come.
          bot->setup_.err(fmt::format("гостевой бот: {}", без_токена(e.what(), bot->token_)));
        } catch (...) {
          bot->setup_.err("гостевой бот: обработка сообщения оборвалась");
        }
      }
      bool last = false;
      {
        std::lock_guard g(bot->lanes_m_);
        last = --bot->running_ == 0;
      }
      // A flood of guests leaves the allocator holding what their lanes
      // freed, and the connections kept for them were made amid it, their
      // blocks strewn over what the flood grew into. With no lane left the
      // bot is idle: those connections close (the next call opens one) and
      // the memory goes back.
      if (last) {
        std::vector<std::unique_ptr<telegram::Connection>> kept;
        {
          std::lock_guard g(bot->pool_m_);
          kept.swap(bot->pool_);
        }
        kept.clear();
        if (bot->setup_.give_back) bot->setup_.give_back();
      }
    });
  } catch (const std::exception& e) {
    std::size_t lost = 0;
    {
      std::lock_guard g(lanes_m_);
      if (auto it = lanes_.find(*who); it != lanes_.end() && it->second == lane) lanes_.erase(it);
      --started_;
      --running_;
      std::lock_guard l(lane->m);
      lost = lane->work.size();
      lane->work.clear();
      lane->closed = true;
    }
    for (std::size_t i = 0; i < lost; ++i) taken();
    setup_.err(fmt::format("гостевой бот: сообщение гостя {} пропущено: {}", *who, e.what()));
  }
}

bool Bot::retire(const std::string& who, const std::shared_ptr<Lane>& lane) {
  // The map's lock first, as `отправить_на_дорожку` takes it around `put`:
  // no update can join the lane between the look at its queue and its leaving.
  std::lock_guard g(lanes_m_);
  std::lock_guard l(lane->m);
  if (!lane->work.empty()) return false;
  lane->closed = true;
  if (auto it = lanes_.find(who); it != lanes_.end() && it->second == lane) lanes_.erase(it);
  return true;
}

void Bot::taken() {
  bool wake = false;
  {
    std::lock_guard g(backlog_m_);
    --backlog_;
    wake = paused_ && backlog_ <= setup_.backlog_low;
  }
  if (wake) drained_.notify_all();
}

std::size_t Bot::connections_kept() const {
  std::lock_guard g(pool_m_);
  return pool_.size();
}

std::size_t Bot::lanes_running() const {
  std::lock_guard g(lanes_m_);
  return running_;
}

bool Bot::polling_paused() const {
  std::lock_guard g(backlog_m_);
  return paused_;
}

void Bot::close_lanes() {
  std::map<std::string, std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard g(lanes_m_);
    lanes.swap(lanes_);
  }
  for (auto& [key, lane] : lanes) lane->close();
}

std::size_t Bot::lanes_started() const {
  std::lock_guard g(lanes_m_);
  return started_;
}

// ---- transfers ----

void Bot::answer_callback(std::string_view callback_query_id) {
  try {
    auto c = borrow();
    c->post_json("answerCallbackQuery", OrderedJson{{"callback_query_id", std::string(callback_query_id)}});
  } catch (const std::exception&) {
    // Only the button's spinner is affected.
  }
}

void Bot::say(std::string_view chat, std::string_view text, const std::optional<OrderedJson>& keyboard) {
  OrderedJson body{{"chat_id", std::string(chat)}, {"text", без_токена(text, token_)}};
  if (keyboard) body["reply_markup"] = *keyboard;
  try {
    auto c = borrow();
    // A text that does not go out is lost (the guest can ask again); only a
    // throttled one is tried again, once the pause asked for is over.
    (void)attempts([&] { return c->post_json("sendMessage", body); }, /*persist=*/false);
  } catch (const std::exception&) {
    // No client: the text is lost as above.
  }
}

common::ErrorText Bot::send_text(std::string_view chat, std::string_view text) {
  std::vector<std::string> pieces = telegram::as_written(без_токена(text, token_));
  if (pieces.empty()) return std::nullopt;
  std::optional<Borrowed> c;
  try {
    c.emplace(borrow());
  } catch (const std::exception& e) {
    return без_токена(e.what(), token_);
  }
  for (const std::string& piece : pieces) {
    OrderedJson body{{"chat_id", std::string(chat)}, {"text", piece}};
    if (auto error = attempts([&] { return (*c)->post_json("sendMessage", body); }, /*persist=*/true)) return error;
  }
  return std::nullopt;
}

std::string Bot::download(std::string_view file_id) {
  auto c = borrow();
  try {
    net::Response info = c->get("getFile", {{"file_id", std::string(file_id)}});
    net::Response file = c->get_file(telegram::file_path_of(info.body));
    // An error page is not the guest's picture or voice note.
    if (file.status < 200 || file.status > 299) throw Error(telegram::отказ(file));
    return std::move(file.body);
  } catch (const std::exception& e) {
    throw Error(без_токена(e.what(), token_));
  }
}

common::ErrorText Bot::send_file(std::string_view method, std::string_view field, std::string_view filename,
                                 std::string_view content_type, std::string_view chat, std::string_view bytes) {
  std::optional<telegram::Connection> c;
  try {
    c.emplace(setup_.api, token_, kUploadTimeout);
  } catch (const std::exception& e) {
    return без_токена(e.what(), token_);
  }
  return attempts(
      [&] {
        std::vector<net::FormPart> form{
            {"chat_id", chat, "", ""},
            {std::string(field), bytes, std::string(filename), std::string(content_type)},
        };
        return c->post_form(method, std::move(form));
      },
      /*persist=*/true);
}

common::ErrorText Bot::attempts(const std::function<net::Response()>& post, bool persist) {
  std::string error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::optional<std::chrono::seconds> asked;
    try {
      net::Response reply = post();
      auto refused = telegram::send_refusal(reply.status, reply.body);
      if (!refused) return std::nullopt;
      error = без_токена(*refused, token_);
      // Telegram's other refusals will not change on a second try; a
      // throttled bot is told when it may try again.
      asked = telegram::retry_after(reply);
      if (!asked && reply.status >= 400 && reply.status <= 499) return error;
    } catch (const std::exception& e) {
      error = без_токена(e.what(), token_);
    }
    if (!asked && !persist) return error;
    if (attempt < 3) setup_.clock->sleep_for(asked ? *asked : attempt == 1 ? 2s : 4s);
  }
  return error;
}

common::ErrorText Bot::send_video(std::string_view chat, std::string_view bytes) {
  auto e1 = send_file("sendVideo", "video", "footage.mp4", "video/mp4", chat, bytes);
  if (!e1) return std::nullopt;
  auto e2 = send_file("sendDocument", "document", "footage.mp4", "video/mp4", chat, bytes);
  if (!e2) return std::nullopt;
  return fmt::format("{}; файлом тоже не ушёл: {}", *e1, *e2);
}

void Bot::прислать_ещё_раз(std::string_view user, std::string_view chat) {
  const fs::path dir = last_dir_for(setup_.last_dir, user);
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  // The picture is looked at last so that it wins a tie.
  for (const char* name : {"результат.mp4", "результат.jpg"}) {
    std::error_code ec;
    fs::path p = dir / name;
    auto t = fs::last_write_time(p, ec);
    if (ec) continue;
    if (!best || t >= best_time) {
      best = p;
      best_time = t;
    }
  }
  if (!best) {
    say(chat, "Готовой работы у меня нет — пришлите задание заново.");
    return;
  }
  std::string bytes;
  try {
    bytes = common::files::read(*best);
  } catch (const std::system_error& e) {
    // The system's reason alone: the guest is not shown our folders.
    say(chat, fmt::format("Готовая работа не читается: {}", e.code().message()));
    return;
  } catch (const std::exception& e) {
    say(chat, fmt::format("Готовая работа не читается: {}", e.what()));
    return;
  }
  say(chat, "Отправляю то, что уже готово…");
  common::ErrorText error = best->extension() == ".mp4"
                                ? send_video(chat, bytes)
                                : send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", chat, bytes);
  if (!error) {
    say(chat, "Как получилось?", keyboard_review());
  } else {
    say(chat,
        fmt::format("Телеграм опять не принял файл: {}. Работа по-прежнему сохранена — нажмите «Прислать ещё раз» "
                    "чуть позже.",
                    *error),
        keyboard_resend());
  }
}

// ---- supervision ----

void serve(const Setup& setup, const std::function<bool()>& go_on) {
  common::Clock& clock = setup.clock ? *setup.clock : common::Clock::system();
  auto print = [&](std::string_view l) { setup.out ? setup.out(l) : common::out::line(l); };
  auto read = [&]() -> std::optional<std::string> {
    try {
      return setup.token ? setup.token() : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;  // a store that fails counts as no token
    }
  };
  while (go_on()) {
    std::optional<std::string> token = read();
    if (!token || unicode::trim(*token).empty()) {
      clock.sleep_for(kTokenWait);
      continue;
    }
    print("гостевой бот: запускаю");
    std::shared_ptr<Bot> bot = Bot::make(*token, setup);
    bot->run([&] {
      std::optional<std::string> now = read();
      return !now || *now != *token;
    });
    // The old bot's lanes finish what they hold and end.
    bot->close_lanes();
    print("гостевой бот: токен сменился, поднимаю заново");
  }
}

}  // namespace dedivu_duze::guestbot
