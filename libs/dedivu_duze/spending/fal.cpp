/*
 * Submits paid picture and video requests to a queue service and waits for their results. A
 * submission picks a price, takes a reservation against the task ceiling and writes a pending
 * record before the POST. After a usable reply it turns that record into a ticket and books the
 * call in the ledger. Waiting polls the status address until a final state, books the outcome once
 * and forgets the ticket. `resume` does the same for a ticket an earlier run left, after checking
 * the ledger. A per-thread recorder collects each submission's seed, model, id, prompt and price.
 */
#include "dedivu_duze/spending/fal.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/models.hpp"

namespace dedivu_duze::fal {

namespace json = common::json;
using namespace std::chrono_literals;

// ---- key and price ----------------------------------------------------------

std::string key(const fs::path& state) {
  auto k = secrets::get(state, "FAL_KEY");
  // A key of nothing but white space counts as missing. A key that passes is returned untrimmed.
  if (!k || common::unicode::trim(*k).empty()) throw Error::no_key();
  return *k;
}

namespace {
// The first candidate of the catalogue with that model id, whatever its unit.
const models::Кандидат* first_candidate(std::string_view model) {
  // Searches every task's candidates in catalogue order, and the first match wins, whatever its
  // unit.
  for (const auto& task : models::table())
    for (const auto& c : task.candidates)
      if (c.model == model) return &c;
  return nullptr;
}
}  // namespace

double price(std::string_view model) {
  if (const auto* c = first_candidate(model))
    if (c->unit.starts_with("за обращение") || c->unit.starts_with("за ролик")) return c->price;
  // The first entry whose text occurs in the model wins, so longer parts sit before their
  // prefixes. "x/flux/schnell" gives 0.003, while "x/flux/dev" matches only "flux" and gives
  // 0.025.
  static constexpr std::pair<std::string_view, double> kTable[] = {
      {"kling", 0.28},       {"lucy-restyle", 0.20}, {"pixverse", 0.03},        {"ltx", 0.04},
      {"kontext/max", 0.08}, {"kontext", 0.04},      {"nano-banana-pro", 0.15}, {"nano-banana", 0.04},
      {"qwen-image", 0.03},  {"seedream", 0.03},     {"gemini-omni", 0.65},     {"flux/schnell", 0.003},
      {"flux", 0.025},
  };
  for (const auto& [part, usd] : kTable)
    if (model.find(part) != std::string_view::npos) return usd;
  // A model that matches nothing is priced at 0.05.
  return 0.05;
}

// ---- the recorder -----------------------------------------------------------

namespace {
// An empty optional means recording is off on this thread.
thread_local std::optional<std::vector<Запись>> ЗАПИСЬ;
}

// Saves the thread's earlier state, on or off, and starts an empty list. The destructor restores
// that state, so records made under an inner recorder are not passed to an outer one.
Наряд::Наряд() : kept_(std::exchange(ЗАПИСЬ, std::vector<Запись>{})) {}
Наряд::~Наряд() { ЗАПИСЬ = std::move(kept_); }
// Returns a copy, or an empty list when recording is off.
std::vector<Запись> Наряд::записи() const { return ЗАПИСЬ.value_or(std::vector<Запись>{}); }

void записать(Запись record) {
  // Does nothing while no recorder is on.
  if (ЗАПИСЬ) ЗАПИСЬ->push_back(std::move(record));
}

// ---- helpers ----------------------------------------------------------------

std::string коротко(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  // Each "data:" with a later "base64," is replaced by the placeholder up to the next quote,
  // bracket or brace. `{"image":"data:image/png;base64,AAAA"}` becomes `{"image":"<картинка>"}`.
  // When no closing character follows, the rest of the text is dropped.
  for (;;) {
    auto data = rest.find("data:");
    if (data == std::string_view::npos) break;
    auto b64 = rest.find("base64,", data + 5);
    if (b64 == std::string_view::npos) break;
    out.append(rest.substr(0, data));
    out += "<картинка>";
    auto stop = rest.find_first_of("\"]}", b64 + 7);
    rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
  }
  out.append(rest);
  // The limit is counted in characters, not bytes.
  if (common::unicode::length(out) <= 600) return out;
  // Cut on character boundaries: the first and the last 300 characters.
  std::string_view all = out;
  std::size_t head = 0;
  // `head` becomes the byte offset just past the 300th character.
  for (int i = 0; i < 300; ++i) head += common::unicode::decode(all.substr(head)).length;
  std::vector<std::size_t> starts;
  // Collects the byte offset of every character start. The 300th from the end is where the tail
  // begins, and the earlier length check keeps the two parts apart.
  for (std::size_t at = 0; at < all.size(); at += common::unicode::decode(all.substr(at)).length) starts.push_back(at);
  std::size_t tail = starts[starts.size() - 300];
  return std::string(all.substr(0, head)) + " …вырезано… " + std::string(all.substr(tail));
}

std::string data_uri(std::string_view bytes, std::string_view mime) {
  return fmt::format("data:{};base64,{}", mime, common::to_base64(bytes));
}

std::string from_base64(std::string_view text) {
  std::string error;
  // White space around the text is trimmed before the strict decode, and the decoder's error text
  // goes into the exception.
  auto bytes = common::from_base64_strict(common::unicode::trim(text), &error);
  if (!bytes) throw Base64Error(error);
  return *bytes;
}

std::optional<std::string> asset(const json::Json& reply) {
  auto str = [](const json::Json* v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  // Lookup order: video.url, image.url, a top-level url, then the first element of videos, then of
  // images. A url that is not a string is skipped.
  if (auto u = str(json::find(reply, {"video", "url"}))) return u;
  if (auto u = str(json::find(reply, {"image", "url"}))) return u;
  if (auto u = str(json::find(reply, {"url"}))) return u;
  for (auto list : {"videos", "images"}) {
    const json::Json* a = json::find(reply, {list});
    if (a && a->is_array() && !a->empty())
      if (auto u = str(json::find((*a)[0], {"url"}))) return u;
  }
  return std::nullopt;
}

namespace {

// No indentation, and invalid UTF-8 is replaced instead of throwing.
std::string compact(const json::Json& j) { return j.dump(-1, ' ', false, json::Json::error_handler_t::replace); }

// The generic reader: a reply near its size limit makes a tree about a
// quarter the size of the positioned one `json::parse` builds.
std::optional<json::Json> parse_reply(const std::string& body) {
  json::Json j = json::from_outside(body);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Only the queue's own host gets the key: a URL from a reply or a ticket file
// that points elsewhere is not fetched.
void same_host(const Queue& q, const std::string& url) {
  if (!on_queue_host(q, url))
    throw Error::net(fmt::format("адрес {} не на сервере очереди, ключ туда не отправляю", net::redact(url)));
}

net::Response fetch(net::Client& client, const Queue& q, const std::string& key, const std::string& url) {
  same_host(q, url);
  try {
    // The key is only attached after the host check above has passed.
    return client.get(url, {{"Authorization", "Key " + key}});
  } catch (const net::Error& e) {
    throw Error::net(e.what());
  }
}

// Answers after which the same request may well succeed later: the paid
// result must not be given up for them.
bool transient(long status) {
  // The caller checks this only for the result fetch: these statuses throw without booking, so the
  // ticket stays for a later retry.
  return status == 401 || status == 403 || status == 408 || status == 429 || status >= 500;
}

}  // namespace

// ---- submission -------------------------------------------------------------

Ticket post_priced(const Queue& q, const std::string& key, const std::string& model, const json::Json& input,
                   spend::Source source, const std::string& note, std::optional<double> given,
                   const std::optional<Keyed>& keyed) {
  // A given price wins, even zero.
  const double usd = given ? *given : price(model);
  std::optional<spend::Бронь> held;
  try {
    // The reservation lives in `held` until this function returns or throws. A ceiling refusal
    // becomes OverBudget before anything is written or sent.
    held.emplace(spend::бронь(q.state, usd));
  } catch (const spend::Отказ& e) {
    throw Error::over_budget(e.what());
  }
  auto client = client_for(q.client, 120s);
  std::string prompt;
  // The prompt is recorded only when the input is an object with a string prompt; otherwise it
  // stays empty.
  if (auto p = input.find("prompt"); input.is_object() && p != input.end() && p->is_string()) prompt = *p;

  std::optional<PendingRecord> pending;
  try {
    pending.emplace(q.state, Pending{model, source, note, usd, spend::now(*q.clock)});
  } catch (const std::system_error& e) {
    // Without its record a process that ended during the POST would leave a
    // paid request without a trace: nothing is sent.
    throw Error::over_budget(fmt::format("запись о запросе не сохранилась, запрос не отправлен: {}", e.what()));
  }
  step(q, "pending");
  // From here on the queue may have taken the request (and the money) unless
  // it said no: whatever fails after that is booked as possibly paid.
  net::Response r;
  try {
    r = client.post(q.base + "/" + model, compact(input),
                    {{"Authorization", "Key " + key}, {"Content-Type", "application/json"}});
  } catch (const net::Error& e) {
    // A request that never left books nothing; any other network failure is booked at once as
    // possibly paid, without an id.
    if (!e.unsent()) pending->maybe_paid(ledger(q), std::nullopt, true);
    throw Error::net(e.what());
  }
  // The queue answered with a refusal, so nothing is booked. The body is shortened for the
  // message.
  if (!two_hundred(r.status))
    throw Error::refused(static_cast<std::uint16_t>(r.status), коротко(common::unicode::lossy(r.body)));
  auto reply = parse_reply(r.body);
  if (!reply) {
    pending->maybe_paid(ledger(q), std::nullopt, true);
    throw Error::net("ответ очереди не JSON");
  }
  const json::Json* id = json::find(*reply, {"request_id"});
  const json::Json* status_url = json::find(*reply, {"status_url"});
  if (!status_url || !status_url->is_string()) {
    // Passes the reply's request_id when it is a string.
    pending->maybe_paid(ledger(q), id && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt, true);
    throw Error::refused(200, "в ответе очереди нет status_url");
  }

  Ticket t;
  t.status_url = status_url->get<std::string>();
  // Without a request_id, the status URL serves as the ticket's identifier.
  t.request_id = id && id->is_string() ? id->get<std::string>() : t.status_url;
  if (const json::Json* r2 = json::find(*reply, {"response_url"}); r2 && r2->is_string())
    t.result_url = r2->get<std::string>();
  t.model = model;
  t.source = source;
  t.note = note;
  t.usd = usd;
  t.at = spend::now(*q.clock);
  t.keyed = keyed;

  // The ticket is written before the ledger line. A process that ends between the two leaves a
  // ticket with no line, and `resume` books that line.
  make_ticket(q, *pending, t);
  spend::posted(ledger(q), source, "fal", model, t.request_id, note, usd);
  step(q, "booked");

  std::optional<std::uint64_t> seed;
  // Only a non-negative integer seed is recorded. A negative or fractional seed is recorded as
  // none.
  if (auto s = input.find("seed"); input.is_object() && s != input.end() && s->is_number_integer()) {
    if (s->is_number_unsigned()) seed = s->get<std::uint64_t>();
    else if (s->get<std::int64_t>() >= 0) seed = static_cast<std::uint64_t>(s->get<std::int64_t>());
  }
  записать(Запись{seed, model, t.request_id, prompt, usd});
  return t;
}

// ---- waiting ----------------------------------------------------------------

namespace {

// `book`: whether the outcome still has to be booked (`resume` of a request
// whose outcome another waiter booked already says no).
std::string wait(net::Client& client, const Queue& q, const std::string& key, const Ticket& t, bool book) {
  // The deadline is on the queue's steady clock and is checked before each poll. The pause comes
  // before the first poll too.
  const auto deadline = q.clock->steady() + 900s;
  for (;;) {
    if (q.clock->steady() >= deadline) throw Error::timeout();
    q.clock->sleep_for(q.pause);
    auto r = fetch(client, q, key, t.status_url);
    // A poll answered outside 2xx throws without booking or forgetting, so the ticket survives for
    // `resume`.
    if (!two_hundred(r.status)) throw Error::net(fmt::format("опрос очереди: ответ {}", r.status));
    auto reply = parse_reply(r.body);
    if (!reply) throw Error::net("ответ очереди не JSON");
    const json::Json* s = json::find(*reply, {"status"});
    std::string state = s && s->is_string() ? s->get<std::string>() : "неизвестно";
    if (state == "IN_QUEUE" || state == "IN_PROGRESS") continue;

    if (state == "COMPLETED") {
      // Uses the ticket's result URL, or the status URL when the reply gave none.
      auto got = fetch(client, q, key, t.result_url.value_or(t.status_url));
      if (transient(got.status)) throw Error::net(fmt::format("результат: ответ {}", got.status));
      auto result = parse_reply(got.body);
      if (!result) throw Error::net("результат не JSON");
      auto url = asset(*result);
      if (book)
        spend::resolved(ledger(q), t.source, "fal", t.model, t.request_id,
                        url ? "результат получен" : "модель отвергла запрос");
      // The ticket is forgotten even when the result has no asset; that case then ends as a
      // refusal carrying the result's detail.
      forget(q, t);
      if (url) return *url;
      const json::Json* detail = json::find(*result, {"detail"});
      throw Error::refused(200, коротко(compact(detail ? *detail : *result)));
    }

    // Any other state, a missing or unknown status included, counts as a final provider error.
    if (book) spend::resolved(ledger(q), t.source, "fal", t.model, t.request_id, "провайдер сообщил об ошибке");
    forget(q, t);
    throw Error::refused(200, fmt::format("состояние {}: {}", state, compact(*reply)));
  }
}

}  // namespace

std::string подождать(net::Client& client, const Queue& q, const std::string& key, const Ticket& t) {
  return wait(client, q, key, t, true);
}

std::string resume(const Queue& q, const std::string& key, const Ticket& ticket) {
  bool settled = false;
  {
    // The run that submitted it may have ended between its ticket and its
    // line; another waiter may have fetched it and booked its outcome.
    auto held = hold(q);
    bool booked = false;
    // Scans the whole ledger. An Unknown line with this id means the submission is booked; any
    // other state means its outcome is already booked.
    spend::each(spend::path(q.state), std::numeric_limits<std::int64_t>::min(), [&](spend::Entry&& e) {
      if (e.request != ticket.request_id) return;
      if (e.state == spend::State::Unknown) booked = true;
      else settled = true;
    });
    // The submission line is added only when missing, so resuming twice does not charge twice.
    if (!booked) spend::note(ledger(q), submission_line(ticket));
  }
  auto client = client_for(q.client, 120s);
  // Books the outcome only if no earlier waiter did.
  return wait(client, q, key, ticket, !settled);
}

std::string run_priced(const Queue& q, const std::string& key, const std::string& model, const json::Json& input,
                       spend::Source source, const std::string& note, std::optional<double> price) {
  // Submission and wait each use a client of their own, with a 120 s time-out.
  auto ticket = post_priced(q, key, model, input, source, note, price);
  auto client = client_for(q.client, 120s);
  return подождать(client, q, key, ticket);
}

std::string run_for(const Queue& q, const std::string& key, const std::string& model, const json::Json& input,
                    spend::Source source, const std::string& note) {
  // With no price given, the request is priced by `price(model)`.
  return run_priced(q, key, model, input, source, note, std::nullopt);
}

}  // namespace dedivu_duze::fal
