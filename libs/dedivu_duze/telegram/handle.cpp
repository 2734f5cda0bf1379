// One guest update: what the guest sent, the resend requests, the
// conversation's reaction, and the jobs with their records.
//
// Job record "{job id}.json" in the guest folder's "задачи", rewritten whole at
// every state change (pretty JSON, keys in this order): "id", "at" (seconds
// since the epoch of this version), "job" (the accusative kind name),
// "состояние" (queued, running, failed, ready, delivered, delivery_failed),
// "исходник" ("нет", "видео" or "картинка"), "промпты", "модели", "запросы",
// "семена" (the fal submissions recorded so far on the job's thread), "usd"
// (their sum) and "беда" (the failure text, token scrubbed, or null).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "common/unicode_case.hpp"
#include "dedivu_duze/media/checks.hpp"
#include "dedivu_duze/media/hear.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "dedivu_duze/telegram/guestbot.hpp"
#include "dedivu_duze/telegram/production.hpp"

namespace dedivu_duze::guestbot {

namespace {

using guest::Incoming;
using guest::Reaction;

// Two guest jobs are produced at once; the rest wait at the gate.
constexpr int kJobsAtOnce = 2;
// Each job's own ceiling.
constexpr double kJobUsd = 2.0;
constexpr std::uint64_t kJobCalls = 6;

constexpr std::string_view kTwiceBlank =
    "Модель дважды вернула пустой кадр — так у неё выглядит отказ. Попробуйте сказать то же самое другими словами.";

std::atomic<std::uint32_t> job_counter{0};

std::int64_t unix_seconds(const common::Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::string_view accusative(JobKind k) {
  switch (k) {
    case JobKind::Картинка: return "картинку";
    case JobKind::Футаж: return "футаж";
    case JobKind::Переделка: return "переделанное видео";
    case JobKind::ФутажВМанере: return "футаж в манере образца";
    case JobKind::Текст: break;
  }
  return "текст";
}

// A field that is a JSON object, or nullptr.
const Json* object(const Json& v, std::string_view key) {
  const Json* o = common::json::find(v, {key});
  return o && o->is_object() ? o : nullptr;
}
std::optional<std::string> text_of(const Json& v, std::string_view key) {
  const Json* t = common::json::find(v, {key});
  if (!t || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}
// An integer id at v[a][b] as decimal text.
std::optional<std::string> id_at(const Json& v, std::string_view a, std::string_view b) {
  const Json* o = object(v, a);
  const Json* id = o ? common::json::find(*o, {b}) : nullptr;
  auto n = id ? integer(*id) : std::nullopt;
  return n ? std::optional(std::to_string(*n)) : std::nullopt;
}
// The file_id of v[key], when it is a text.
std::optional<std::string> file_id(const Json& message, std::string_view key) {
  const Json* o = object(message, key);
  return o ? text_of(*o, "file_id") : std::nullopt;
}

bool resend_words(std::string_view text) {
  std::string t = common::unicode::lower(text);
  for (std::size_t at = t.find("ё"); at != std::string::npos; at = t.find("ё", at)) t.replace(at, 2, "е");
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (t.find(w) != std::string::npos) return true;
    return false;
  };
  return any({"пришли", "пришлите", "отправь", "отправьте", "скинь", "скиньте"}) &&
         any({"еще раз", "снова", "повтори"});
}

enum class Состояние { Queued, Running, Failed, Ready, Delivered, DeliveryFailed };

std::string_view tag(Состояние s) {
  switch (s) {
    case Состояние::Queued: return "queued";
    case Состояние::Running: return "running";
    case Состояние::Failed: return "failed";
    case Состояние::Ready: return "ready";
    case Состояние::Delivered: return "delivered";
    case Состояние::DeliveryFailed: break;
  }
  return "delivery_failed";
}

// One job's record, written anew at each state; a write that fails never
// changes the job's course.
class Паспорт {
 public:
  Паспорт(fs::path dir, std::string id, const common::Clock& clock, JobKind kind, const Source& source,
          const fal::Наряд& наряд)
      : dir_(std::move(dir)), id_(std::move(id)), clock_(clock), kind_(kind), наряд_(наряд) {
    if (!source) {
      source_ = "нет";
    } else {
      source_ = source->uri().starts_with("data:video") ? "видео" : "картинка";
    }
  }

  void write(Состояние s, const std::optional<std::string>& беда = std::nullopt) const {
    common::json::OrderedJson prompts = common::json::OrderedJson::array(), models = prompts, requests = prompts,
                              seeds = prompts;
    double usd = 0;
    for (const fal::Запись& r : наряд_.записи()) {
      if (!common::unicode::trim(r.prompt).empty()) prompts.push_back(r.prompt);
      models.push_back(r.model);
      requests.push_back(r.request_id);
      if (r.seed) seeds.push_back(*r.seed);
      usd += r.usd;
    }
    common::json::OrderedJson record = common::json::OrderedJson::object();
    record["id"] = id_;
    record["at"] = unix_seconds(clock_);
    record["job"] = accusative(kind_);
    record["состояние"] = tag(s);
    record["исходник"] = source_;
    record["промпты"] = std::move(prompts);
    record["модели"] = std::move(models);
    record["запросы"] = std::move(requests);
    record["семена"] = std::move(seeds);
    record["usd"] = usd;
    record["беда"] = беда ? common::json::OrderedJson(*беда) : common::json::OrderedJson();
    try {
      fs::path folder = dir_ / "задачи";
      common::files::ensure_private_dir(folder);
      common::files::write_private(folder / (id_ + ".json"), common::json::pretty(record));
    } catch (const std::exception&) {
      // The record is for reading afterwards; the job goes on without it.
    }
  }

 private:
  fs::path dir_;
  std::string id_;
  const common::Clock& clock_;
  JobKind kind_;
  std::string_view source_;
  const fal::Наряд& наряд_;
};

// The guest folder's request and source, best effort.
void keep_inputs(const fs::path& dir, std::string_view request, const Source& source) {
  std::error_code ec;
  try {
    common::files::ensure_private_dir(dir);
    common::files::write_private(dir / "просьба.txt", request);
    if (!source) {
      fs::remove(dir / "исходник.jpg", ec);
    } else if (std::size_t comma = source->uri().find(','); comma != std::string::npos) {
      // Decoded here and let go: a 20 MB video is not kept decoded for the
      // whole job beside its data URI.
      const char* name = source->uri().starts_with("data:video") ? "исходник.mp4" : "исходник.jpg";
      common::files::write_private(dir / name, fal::from_base64(std::string_view(source->uri()).substr(comma + 1)));
    }
  } catch (const std::exception&) {
    // No folder or no file: only `правка` reads these back; a job does not depend on them.
  }
}

}  // namespace

std::string job_id(const common::Clock& clock) {
  std::uint32_t n = job_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}-{:03}", unix_seconds(clock), n % 1000);
}

void Bot::handle(const std::shared_ptr<Bot>& bot, const people::People& people, const Json& update) {
  Bot& b = *bot;
  const fs::path runtime = b.setup_.workshop ? b.setup_.workshop->runtime : fs::path();
  const fs::path temp = b.setup_.workshop ? b.setup_.workshop->temp : fs::path();
  std::string user, chat;
  Incoming in;

  if (const Json* query = object(update, "callback_query")) {
    auto u = id_at(*query, "from", "id");
    const Json* message = object(*query, "message");
    auto c = message ? id_at(*message, "chat", "id") : std::nullopt;
    if (!u || !c) return;
    user = *u;
    chat = *c;
    b.answer_callback(text_of(*query, "id").value_or(""));
    in.v = Incoming::Button{text_of(*query, "data").value_or("")};
  } else if (const Json* message = object(update, "message")) {
    auto u = id_at(*message, "from", "id");
    auto c = id_at(*message, "chat", "id");
    if (!u || !c) return;
    user = *u;
    chat = *c;
    std::string caption = text_of(*message, "caption").value_or("");
    // Downloads and transcriptions that fail are silence: the guest may send again.
    try {
      auto photo = message->find("photo");
      if (photo != message->end() && photo->is_array()) {
        if (photo->empty()) return;
        auto id = text_of(photo->back(), "file_id");
        if (!id) return;
        in.v = Incoming::Picture{fal::data_uri(b.download(*id), "image/jpeg"), std::move(caption)};
      } else if (auto voice = file_id(*message, "voice") ? file_id(*message, "voice") : file_id(*message, "audio")) {
        std::optional<std::string> heard = hear::voice(b.download(*voice), runtime, temp);
        if (!heard) return;
        in.v = Incoming::Text{std::move(*heard)};
      } else if (auto video = file_id(*message, "video")) {
        in.v = Incoming::Video{fal::data_uri(b.download(*video), "video/mp4"), std::move(caption)};
      } else if (auto document = file_id(*message, "document");
                 document && object(*message, "document") &&
                 text_of(*object(*message, "document"), "mime_type").value_or("").starts_with("video/")) {
        in.v = Incoming::Video{fal::data_uri(b.download(*document), "video/mp4"), std::move(caption)};
      } else if (auto text = text_of(*message, "text")) {
        if (text->starts_with("/start")) in.v = Incoming::Start{};
        else in.v = Incoming::Text{std::move(*text)};
      } else {
        // A sticker, a location, a document that is not a video: nothing to
        // take. Read as an empty text it would start a paid job from nothing.
        return;
      }
    } catch (const std::exception&) {
      return;
    }
  } else {
    return;
  }

  const auto* button = std::get_if<Incoming::Button>(&in.v);
  const auto* text = std::get_if<Incoming::Text>(&in.v);
  if ((button && button->data == "resend") || (text && resend_words(text->text))) {
    b.прислать_ещё_раз(user, chat);
    return;
  }

  Reaction reaction = guest::step(b.steps_, people, user, in);
  // The update's copy of a picture or video is not needed past this point.
  in.v = Incoming::Start{};
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Reaction::Menu>) {
          b.say(chat, r.text, keyboard_menu(guest::menu(people, user)));
        } else if constexpr (std::is_same_v<R, Reaction::Say>) {
          b.say(chat, r.text);
        } else if constexpr (std::is_same_v<R, Reaction::Choose>) {
          b.say(chat, r.text, keyboard_menu(r.buttons));
        } else if constexpr (std::is_same_v<R, Reaction::Job>) {
          Source source;
          if (r.source) source = std::make_shared<const Исходник>(std::move(*r.source));
          b.run_job(user, chat, r.kind, source, r.request);
        }
      },
      reaction.v);
}

void Bot::run_job(const std::string& user, const std::string& chat, JobKind kind, const Source& source,
                  const std::string& request) {
  const Мастерская& m = *setup_.workshop;
  const std::string id = job_id(*setup_.clock);
  // Released in the reverse order: gate slot, ceiling, recorder.
  fal::Наряд наряд;
  spend::Задача ceiling = spend::Задача::начать(fmt::format("работа {}", id), kJobUsd, kJobCalls);
  const fs::path dir = last_dir_for(setup_.last_dir, user);
  keep_inputs(dir, request, source);
  Паспорт record(dir, id, *setup_.clock, kind, source, наряд);
  record.write(Состояние::Queued);

  {
    std::unique_lock lock(gate_.m);
    if (gate_.queue.running >= kJobsAtOnce) {
      int ahead = gate_.queue.running + gate_.queue.waiting;
      ++gate_.queue.waiting;
      // Never a message while the gate is held: the others' slots are given
      // back through it.
      lock.unlock();
      say(chat, fmt::format("Приняла. Сейчас считаются другие работы — перед вами {}. Начну, как освободится.", ahead));
      lock.lock();
      gate_.cv.wait(lock, [&] { return gate_.queue.running < kJobsAtOnce; });
      --gate_.queue.waiting;
    }
    ++gate_.queue.running;
  }
  Место slot(gate_);

  say(chat, fmt::format("Делаю {}…", accusative(kind)));
  record.write(Состояние::Running);

  std::optional<JobResult> result;
  std::string failure;
  auto produce = [&]() -> std::optional<JobResult> {
    try {
      return сделать(m, kind, source, request);
    } catch (const std::exception& e) {
      failure = e.what();
      return std::nullopt;
    }
  };
  result = produce();
  if (result && result->kind == JobResult::Kind::Picture &&
      guestprompt::looks_blank(result->content, m.runtime, m.temp)) {
    // A dark frame is how some models refuse; one more try, then the refusal
    // is told as such (whatever the second try's own outcome).
    result = produce();
    if (!result || result->kind != JobResult::Kind::Picture ||
        guestprompt::looks_blank(result->content, m.runtime, m.temp)) {
      result.reset();
      failure = kTwiceBlank;
    }
  }
  if (!result) {
    record.write(Состояние::Failed, без_токена(failure, token_));
    say(chat, fmt::format("Не вышло: {}", failure));
    return;
  }

  record.write(Состояние::Ready);
  common::ErrorText error;
  switch (result->kind) {
    case JobResult::Kind::Text:
      // As it was written; a long answer in messages of whole lines, as it
      // does not fit one.
      error = send_text(chat, result->content);
      break;
    case JobResult::Kind::Video:
      keep_last_result(setup_.last_dir, user, result->content, "mp4");
      error = send_video(chat, result->content);
      break;
    case JobResult::Kind::Picture:
      keep_last_result(setup_.last_dir, user, result->content, "jpg");
      steps_.remember_result(user, fal::data_uri(result->content, "image/jpeg"));
      error = send_file("sendPhoto", "photo", "picture.jpg", "image/jpeg", chat, result->content);
      break;
  }
  if (!error) {
    record.write(Состояние::Delivered);
    say(chat, "Как получилось?", keyboard_review());
    return;
  }
  std::string e = без_токена(*error, token_);
  record.write(Состояние::DeliveryFailed, e);
  if (result->kind == JobResult::Kind::Text) {
    // A text is not kept, so there is nothing for "resend" to send.
    say(chat, fmt::format("Готово, но Телеграм не принял текст: {}.", e));
    return;
  }
  say(chat,
      fmt::format("Готово, но Телеграм не принял файл: {}. Работа сохранена и уже оплачена — заново платить не нужно: "
                  "нажмите «Прислать ещё раз».",
                  e),
      keyboard_resend());
}

}  // namespace dedivu_duze::guestbot
