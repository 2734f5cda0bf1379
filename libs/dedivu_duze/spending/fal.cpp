#include "dedivu_duze/spending/fal.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/settings/secrets.hpp"
#include "dedivu_duze/spending/ceiling.hpp"
#include "dedivu_duze/spending/models.hpp"

namespace dedivu_duze::fal {

namespace json = common::json;
using namespace std::chrono_literals;

// ---- errors -----------------------------------------------------------------

Error::Error(Kind kind, std::string text, std::uint16_t status, std::string body)
    : std::runtime_error(std::move(text)), kind_(kind), status_(status), body_(std::move(body)) {}

Error Error::no_key() { return Error(Kind::NoKey, fmt::format("ключ {} не задан", domain), 0, {}); }
Error Error::refused(std::uint16_t status, std::string body) {
  auto text = fmt::format("{} ответил {}: {}", domain, status, body);
  return Error(Kind::Refused, std::move(text), status, std::move(body));
}
Error Error::timeout() {
  return Error(Kind::Timeout, fmt::format("{} не прислал результат за отведённое время", domain), 0, {});
}
Error Error::net(std::string_view error) {
  return Error(Kind::Net, fmt::format("сеть: {}", error), 0, std::string(error));
}
Error Error::over_budget(std::string text) {
  auto copy = text;
  return Error(Kind::OverBudget, std::move(copy), 0, std::move(text));
}

Queue queue(const context::Context& context) {
  return Queue{context.paths.state, context.services.fal_queue, context.services.fal_pause, context.http.factory(),
               &context.clock};
}

// ---- tickets ----------------------------------------------------------------

std::string to_text(const Ticket& t) {
  json::OrderedJson j;
  j["request_id"] = t.request_id;
  j["model"] = t.model;
  j["status_url"] = t.status_url;
  if (t.result_url) j["result_url"] = *t.result_url;
  else j["result_url"] = nullptr;
  j["source"] = spend::tag(t.source);
  j["note"] = t.note;
  j["usd"] = t.usd;
  j["at"] = t.at;
  // A file name that is not UTF-8 cannot be a JSON string: such a ticket is
  // found by its keyed file alone.
  if (t.keyed && common::unicode::valid(t.keyed->file.native())) {
    j["keyed_file"] = t.keyed->file.string();
    j["keyed_digest"] = t.keyed->digest;
  }
  return json::pretty(j);
}

Ticket from_text(std::string_view text) {
  auto v = json::parse(common::files::skip_bom(text));
  Ticket t;
  std::optional<std::string> keyed_file, keyed_digest;
  json::Record(v, "struct Ticket")
      .required("request_id", [&](const json::Value& x) { t.request_id = json::as_string(x); })
      .required("model", [&](const json::Value& x) { t.model = json::as_string(x); })
      .required("status_url", [&](const json::Value& x) { t.status_url = json::as_string(x); })
      .optional("result_url",
                [&](const json::Value& x) {
                  if (x.is_null()) t.result_url.reset();
                  else t.result_url = json::as_string(x);
                })
      .required("source",
                [&](const json::Value& x) {
                  t.source = static_cast<spend::Source>(
                      json::tag(x, {"chat", "jobs", "meetings", "video", "images", "footage", "text", "panels"}));
                })
      .required("note", [&](const json::Value& x) { t.note = json::as_string(x); })
      .required("usd", [&](const json::Value& x) { t.usd = json::as_f64(x); })
      .required("at", [&](const json::Value& x) { t.at = json::as_i64(x); })
      .optional("keyed_file", [&](const json::Value& x) { keyed_file = json::as_string(x); })
      .optional("keyed_digest", [&](const json::Value& x) { keyed_digest = json::as_string(x); })
      .finish();
  if (keyed_file && keyed_digest) t.keyed = Keyed{*keyed_file, *keyed_digest};
  return t;
}

fs::path tickets_dir(const fs::path& state) { return state / "очередь"; }

fs::path ticket_path(const fs::path& state, std::string_view request_id) {
  std::string name;
  for (std::string_view rest = request_id; !rest.empty();) {
    auto d = common::unicode::decode(rest);
    char32_t c = d.code;
    bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    name += keep ? static_cast<char>(c) : '_';
    rest.remove_prefix(d.length);
  }
  return tickets_dir(state) / (name + ".json");
}

std::vector<Ticket> open_tickets(const fs::path& state) {
  std::vector<Ticket> out;
  std::error_code ec;
  fs::directory_iterator it(tickets_dir(state), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    try {
      out.push_back(from_text(common::files::read(p)));
    } catch (const std::exception&) {
      // A damaged or half-written file is passed over; the others still count.
    }
  }
  return out;
}

// ---- keyed files -----------------------------------------------------------

bool on_queue_host(const Queue& q, std::string_view url) {
  auto base = net::origin(q.base);
  auto there = net::origin(url);
  return base && there && *base == *there;
}

std::string keyed_text(const Queue& q, const Ticket& t) {
  json::Json where = json::Json::object();
  if (on_queue_host(q, t.status_url)) where["status_url"] = t.status_url;
  if (t.result_url && on_queue_host(q, *t.result_url)) where["result_url"] = *t.result_url;
  return fmt::format("{}\n{}\n{}", t.request_id, t.keyed ? t.keyed->digest : "", json::compact(where));
}

std::optional<KeyedRecord> read_keyed(const fs::path& file) {
  std::optional<std::string> text;
  try {
    text = common::files::read_if_exists(file);
  } catch (const std::system_error&) {
    return std::nullopt;  // unreadable counts as none: the caller asks anew
  }
  if (!text) return std::nullopt;
  if (std::string_view id = common::unicode::trim(*text); id.find('\n') == std::string_view::npos) {
    if (id.empty()) return std::nullopt;
    return KeyedRecord{std::string(id), std::nullopt, std::nullopt, std::nullopt};
  }
  const auto first = text->find('\n');
  const auto second = text->find('\n', first + 1);
  KeyedRecord r;
  r.request_id = text->substr(0, first);
  if (r.request_id.empty() || second == std::string::npos) return std::nullopt;
  r.digest = text->substr(first + 1, second - first - 1);
  const json::Json where = json::from_outside(std::string_view(*text).substr(second + 1));
  auto address = [&](const char* key) -> std::optional<std::string> {
    const json::Json* v = json::find(where, {key});
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  if (!where.is_discarded()) {
    r.status_url = address("status_url");
    r.result_url = address("result_url");
  }
  return r;
}

namespace {

// Writes the keyed file of a keyed ticket; false when it cannot.
bool write_keyed(const Queue& q, const Ticket& t) {
  if (!t.keyed) return true;
  try {
    common::files::write_atomic(t.keyed->file, keyed_text(q, t));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void step(const Queue& q, std::string_view name) {
  if (q.step) q.step(name);
}

}  // namespace

std::string to_text(const Pending& p) {
  json::OrderedJson j;
  j["model"] = p.model;
  j["source"] = spend::tag(p.source);
  j["note"] = p.note;
  j["usd"] = p.usd;
  j["at"] = p.at;
  if (p.provider != "fal") j["provider"] = p.provider;
  return json::pretty(j);
}

Pending pending_from_text(std::string_view text) {
  auto v = json::parse(common::files::skip_bom(text));
  Pending p;
  json::Record(v, "struct Pending")
      .required("model", [&](const json::Value& x) { p.model = json::as_string(x); })
      .required("source",
                [&](const json::Value& x) {
                  p.source = static_cast<spend::Source>(
                      json::tag(x, {"chat", "jobs", "meetings", "video", "images", "footage", "text", "panels"}));
                })
      .required("note", [&](const json::Value& x) { p.note = json::as_string(x); })
      .required("usd", [&](const json::Value& x) { p.usd = json::as_f64(x); })
      .required("at", [&](const json::Value& x) { p.at = json::as_i64(x); })
      .optional("provider", [&](const json::Value& x) { p.provider = json::as_string(x); })
      .finish();
  return p;
}

// ---- key and price ----------------------------------------------------------

std::string key(const fs::path& state) {
  auto k = secrets::get(state, "FAL_KEY");
  if (!k || common::unicode::trim(*k).empty()) throw Error::no_key();
  return *k;
}

namespace {
// The first candidate of the catalogue with that model id, whatever its unit.
const models::Кандидат* first_candidate(std::string_view model) {
  for (const auto& task : models::table())
    for (const auto& c : task.candidates)
      if (c.model == model) return &c;
  return nullptr;
}
}  // namespace

double price(std::string_view model) {
  if (const auto* c = first_candidate(model))
    if (c->unit.starts_with("за обращение") || c->unit.starts_with("за ролик")) return c->price;
  static constexpr std::pair<std::string_view, double> kTable[] = {
      {"kling", 0.28},       {"lucy-restyle", 0.20}, {"pixverse", 0.03},        {"ltx", 0.04},
      {"kontext/max", 0.08}, {"kontext", 0.04},      {"nano-banana-pro", 0.15}, {"nano-banana", 0.04},
      {"qwen-image", 0.03},  {"seedream", 0.03},     {"gemini-omni", 0.65},     {"flux/schnell", 0.003},
      {"flux", 0.025},
  };
  for (const auto& [part, usd] : kTable)
    if (model.find(part) != std::string_view::npos) return usd;
  return 0.05;
}

// ---- the recorder -----------------------------------------------------------

namespace {
thread_local std::optional<std::vector<Запись>> ЗАПИСЬ;
}

Наряд::Наряд() : kept_(std::exchange(ЗАПИСЬ, std::vector<Запись>{})) {}
Наряд::~Наряд() { ЗАПИСЬ = std::move(kept_); }
std::vector<Запись> Наряд::записи() const { return ЗАПИСЬ.value_or(std::vector<Запись>{}); }

void записать(Запись record) {
  if (ЗАПИСЬ) ЗАПИСЬ->push_back(std::move(record));
}

// ---- helpers ----------------------------------------------------------------

std::string коротко(std::string_view text) {
  std::string out;
  std::string_view rest = text;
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
  if (common::unicode::length(out) <= 600) return out;
  // Cut on character boundaries: the first and the last 300 characters.
  std::string_view all = out;
  std::size_t head = 0;
  for (int i = 0; i < 300; ++i) head += common::unicode::decode(all.substr(head)).length;
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < all.size(); at += common::unicode::decode(all.substr(at)).length) starts.push_back(at);
  std::size_t tail = starts[starts.size() - 300];
  return std::string(all.substr(0, head)) + " …вырезано… " + std::string(all.substr(tail));
}

std::string data_uri(std::string_view bytes, std::string_view mime) {
  return fmt::format("data:{};base64,{}", mime, common::to_base64(bytes));
}

std::string from_base64(std::string_view text) {
  std::string error;
  auto bytes = common::from_base64_strict(common::unicode::trim(text), &error);
  if (!bytes) throw Base64Error(error);
  return *bytes;
}

std::optional<std::string> asset(const json::Json& reply) {
  auto str = [](const json::Json* v) -> std::optional<std::string> {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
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

std::string compact(const json::Json& j) { return j.dump(-1, ' ', false, json::Json::error_handler_t::replace); }

// The generic reader: a reply near its size limit makes a tree about a
// quarter the size of the positioned one `json::parse` builds.
std::optional<json::Json> parse_reply(const std::string& body) {
  json::Json j = json::from_outside(body);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

net::Client client_for(const net::ClientFactory& make, std::chrono::seconds timeout) {
  try {
    return make(timeout);
  } catch (const net::Error& e) {
    throw Error::net(e.what());
  }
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
    return client.get(url, {{"Authorization", "Key " + key}});
  } catch (const net::Error& e) {
    throw Error::net(e.what());
  }
}

bool two_hundred(long status) { return status >= 200 && status <= 299; }

// Answers after which the same request may well succeed later: the paid
// result must not be given up for them.
bool transient(long status) {
  return status == 401 || status == 403 || status == 408 || status == 429 || status >= 500;
}

// The ledger of the queue's state folder, stamped by the queue's clock.
spend::Ledger ledger(const Queue& q) { return spend::Ledger{spend::path(q.state), *q.clock}; }

void forget(const Queue& q, const Ticket& t) {
  std::error_code ec;
  fs::remove(ticket_path(q.state, t.request_id), ec);  // a second waiter may have removed it
}

// The submission lines that a ticket and a pending record stand for, at the
// price and time they give: booked with `spend::note`, never `posted`, since
// the task that paid them is not the one putting them right.
spend::Entry submission_line(const Ticket& t) {
  return spend::Entry{t.at, t.source, "fal", t.model, t.usd, t.note, spend::State::Unknown, t.request_id};
}
spend::Entry submission_line(const Pending& p) {
  return spend::Entry{p.at, p.source, p.provider, p.model, p.usd, p.note, spend::State::Unknown, std::nullopt};
}

// The reservation without the ceiling check: a repair runs with no other
// submission between its POST and its booking.
spend::Бронь hold(const Queue& q) {
  try {
    return spend::замок(q.state);
  } catch (const spend::Отказ& e) {
    throw Error::over_budget(e.what());
  }
}

// Every submission line of the ledger, whatever its time.
void each_submission(const Queue& q, const std::function<void(const spend::Entry&)>& fn) {
  spend::each(spend::path(q.state), std::numeric_limits<std::int64_t>::min(), [&](spend::Entry&& e) {
    if (e.state == spend::State::Unknown) fn(e);
  });
}

// The pending record of a submission takes the ticket's text, then the
// ticket's name: whatever step the process ends at, the folder holds either
// the pending record or the ticket, never both for one request. A keyed file
// is written in between, so that no ticket is there to be collected without it.
void make_ticket(const Queue& q, PendingRecord& record, const Ticket& t) {
  const fs::path target = ticket_path(q.state, t.request_id);
  const std::string text = to_text(t);
  bool keyed = false;
  try {
    common::files::write_atomic(*record.path(), text, 0600);
    step(q, "answered");
    keyed = write_keyed(q, t);
    step(q, "keyed");
    fs::rename(*record.path(), target);
    record.release();
    common::files::sync_dir(target.parent_path());
    step(q, "ticket");
    return;
  } catch (const std::exception&) {
    // Written under its own name below; the record's owner removes the record.
  }
  if (!keyed) write_keyed(q, t);  // see post_priced: the ticket names it
  try {
    common::files::ensure_private_dir(tickets_dir(q.state));
    common::files::write_atomic(target, text, 0600);
  } catch (const std::exception&) {
    // The submission stands without its file; only a resumption after a crash is lost.
  }
}

}  // namespace

// ---- pending records --------------------------------------------------------

PendingRecord::PendingRecord(const fs::path& state, Pending p) : p_(std::move(p)) {
  const fs::path dir = tickets_dir(state);
  const std::string text = to_text(p_);
  common::files::ensure_private_dir(dir);
  // Unique among the records that ended processes left behind.
  for (int n = 0; n < 100 && !path_; ++n) {
    fs::path candidate = dir / fmt::format("{}-{}-{}{}", p_.at, ::getpid(), n, pending_extension);
    try {
      common::files::write_new(candidate, text);
      path_ = std::move(candidate);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::file_exists) throw;
    }
  }
  if (!path_) throw std::system_error(std::make_error_code(std::errc::file_exists), common::files::display(dir));
}

PendingRecord::~PendingRecord() {
  if (!path_) return;
  std::error_code ec;
  // One that cannot be removed is booked by a later `settle` as a request
  // that may have been paid: nothing more can be done about it here.
  fs::remove(*path_, ec);
}

void PendingRecord::maybe_paid(const spend::Ledger& ledger, const std::optional<std::string>& request, bool charge) {
  auto line = submission_line(p_);
  line.request = request;
  if (charge) spend::списать(p_.usd);
  spend::note(ledger, line);
  if (!path_) return;
  std::error_code ec;
  fs::remove(*path_, ec);  // left for `settle`, which finds it booked, when it cannot be removed
  path_.reset();
}

// ---- what ended submissions left -------------------------------------------

std::vector<spend::Entry> settle(const Queue& q) {
  const fs::path dir = tickets_dir(q.state);
  if (common::files::entries(dir).empty()) return {};  // nothing left behind: no lock, no folder made
  auto held = hold(q);
  common::files::sweep_temporaries(dir);

  std::vector<std::pair<fs::path, Pending>> cut;
  for (const auto& path : common::files::entries(dir)) {
    if (path.extension().native() != pending_extension) continue;
    std::string text;
    try {
      text = common::files::read(path);
    } catch (const std::exception&) {
      continue;  // cannot be read now; a later run reads it
    }
    std::optional<Ticket> answered;
    try {
      answered = from_text(text);
    } catch (const std::exception&) {
      // Not a ticket's text: a pending record, or a torn one (below).
    }
    if (answered) {
      // The reply had come and the record holds its ticket: give it the
      // ticket's name, after the keyed file its process did not write, so
      // that the caller's next run takes the request up even once this
      // ticket has been collected. A keyed file there already is the
      // caller's own, maybe of a later request; a folder that is gone was
      // given up with its reel.
      const auto& k = answered->keyed;
      std::error_code ec;
      if (k && !fs::exists(k->file, ec) && fs::is_directory(k->file.parent_path(), ec)) write_keyed(q, *answered);
      fs::rename(path, ticket_path(q.state, answered->request_id), ec);
      continue;
    }
    try {
      cut.emplace_back(path, pending_from_text(text));
    } catch (const std::exception&) {
      // Torn: the process ended while writing it, before its POST went out.
      std::error_code ec;
      fs::remove(path, ec);
    }
  }

  // One pass over the ledger finds what is booked already: an earlier repair
  // may have ended between booking a record and removing it.
  const auto tickets = open_tickets(q.state);
  std::set<std::string, std::less<>> submitted;
  std::vector<bool> booked(cut.size(), false);
  each_submission(q, [&](const spend::Entry& e) {
    if (e.request) {
      submitted.insert(*e.request);
      return;
    }
    for (std::size_t i = 0; i < cut.size(); ++i)
      if (!booked[i] && e == submission_line(cut[i].second)) {
        booked[i] = true;
        break;
      }
  });

  const auto l = ledger(q);
  std::vector<spend::Entry> lost;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    auto line = submission_line(cut[i].second);
    if (!booked[i]) spend::note(l, line);
    std::error_code ec;
    fs::remove(cut[i].first, ec);
    lost.push_back(std::move(line));
  }
  for (const auto& t : tickets)
    if (submitted.insert(t.request_id).second) spend::note(l, submission_line(t));
  return lost;
}

std::optional<Ticket> keyed_ticket(const Queue& q, const Keyed& keyed) {
  auto find = [&]() -> std::optional<std::pair<fs::path, Ticket>> {
    for (auto& path : common::files::entries(tickets_dir(q.state))) {
      const auto ext = path.extension().native();
      if (ext != ".json" && ext != pending_extension) continue;
      try {
        Ticket t = from_text(common::files::read(path));
        if (t.keyed == keyed) return std::pair{std::move(path), std::move(t)};
      } catch (const std::exception&) {
        // Not a whole ticket: a record whose POST had no answer, or a damaged file.
      }
    }
    return std::nullopt;
  };
  if (!find()) return std::nullopt;  // the usual case, with no lock taken
  // Under the reservation, as `settle` and submissions write keyed files.
  auto held = hold(q);
  auto found = find();
  if (!found) return std::nullopt;
  auto& [path, t] = *found;
  if (path.extension().native() == pending_extension) {
    // Not synced and not checked: a record that keeps its name after a crash
    // or a failure holds the same ticket, and is found and named again.
    std::error_code ec;
    fs::rename(path, ticket_path(q.state, t.request_id), ec);
  }
  write_keyed(q, t);
  return std::move(t);
}

// ---- submission -------------------------------------------------------------

Ticket post_priced(const Queue& q, const std::string& key, const std::string& model, const json::Json& input,
                   spend::Source source, const std::string& note, std::optional<double> given,
                   const std::optional<Keyed>& keyed) {
  const double usd = given ? *given : price(model);
  std::optional<spend::Бронь> held;
  try {
    held.emplace(spend::бронь(q.state, usd));
  } catch (const spend::Отказ& e) {
    throw Error::over_budget(e.what());
  }
  auto client = client_for(q.client, 120s);
  std::string prompt;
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
    if (!e.unsent()) pending->maybe_paid(ledger(q), std::nullopt, true);
    throw Error::net(e.what());
  }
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
    pending->maybe_paid(ledger(q), id && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt, true);
    throw Error::refused(200, "в ответе очереди нет status_url");
  }

  Ticket t;
  t.status_url = status_url->get<std::string>();
  t.request_id = id && id->is_string() ? id->get<std::string>() : t.status_url;
  if (const json::Json* r2 = json::find(*reply, {"response_url"}); r2 && r2->is_string())
    t.result_url = r2->get<std::string>();
  t.model = model;
  t.source = source;
  t.note = note;
  t.usd = usd;
  t.at = spend::now(*q.clock);
  t.keyed = keyed;

  make_ticket(q, *pending, t);
  spend::posted(ledger(q), source, "fal", model, t.request_id, note, usd);
  step(q, "booked");

  std::optional<std::uint64_t> seed;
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
  const auto deadline = q.clock->steady() + 900s;
  for (;;) {
    if (q.clock->steady() >= deadline) throw Error::timeout();
    q.clock->sleep_for(q.pause);
    auto r = fetch(client, q, key, t.status_url);
    if (!two_hundred(r.status)) throw Error::net(fmt::format("опрос очереди: ответ {}", r.status));
    auto reply = parse_reply(r.body);
    if (!reply) throw Error::net("ответ очереди не JSON");
    const json::Json* s = json::find(*reply, {"status"});
    std::string state = s && s->is_string() ? s->get<std::string>() : "неизвестно";
    if (state == "IN_QUEUE" || state == "IN_PROGRESS") continue;

    if (state == "COMPLETED") {
      auto got = fetch(client, q, key, t.result_url.value_or(t.status_url));
      if (transient(got.status)) throw Error::net(fmt::format("результат: ответ {}", got.status));
      auto result = parse_reply(got.body);
      if (!result) throw Error::net("результат не JSON");
      auto url = asset(*result);
      if (book)
        spend::resolved(ledger(q), t.source, "fal", t.model, t.request_id,
                        url ? "результат получен" : "модель отвергла запрос");
      forget(q, t);
      if (url) return *url;
      const json::Json* detail = json::find(*result, {"detail"});
      throw Error::refused(200, коротко(compact(detail ? *detail : *result)));
    }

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
    spend::each(spend::path(q.state), std::numeric_limits<std::int64_t>::min(), [&](spend::Entry&& e) {
      if (e.request != ticket.request_id) return;
      if (e.state == spend::State::Unknown) booked = true;
      else settled = true;
    });
    if (!booked) spend::note(ledger(q), submission_line(ticket));
  }
  auto client = client_for(q.client, 120s);
  return wait(client, q, key, ticket, !settled);
}

std::string run_priced(const Queue& q, const std::string& key, const std::string& model, const json::Json& input,
                       spend::Source source, const std::string& note, std::optional<double> price) {
  auto ticket = post_priced(q, key, model, input, source, note, price);
  auto client = client_for(q.client, 120s);
  return подождать(client, q, key, ticket);
}

std::string run_for(const Queue& q, const std::string& key, const std::string& model, const json::Json& input,
                    spend::Source source, const std::string& note) {
  return run_priced(q, key, model, input, source, note, std::nullopt);
}

// Whether pictures and clips may be fetched from `url`: https to any host,
// plain http only to this machine (the test fakes), given as 127.x.x.x,
// [::1] or localhost with at most a port, nothing else in the authority.
bool media_address(std::string_view url) {
  auto o = net::origin(url);
  if (!o) return false;
  if (o->scheme == "https") return true;
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && !authority.ends_with(']')) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = authority.substr(0, colon);
  }
  if (host == "[::1]" || host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view rest = host; !rest.empty(); ++parts) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    if (dot == std::string_view::npos) rest = {};
    else if ((rest = rest.substr(dot + 1)).empty()) return false;
  }
  return parts == 4;
}

namespace {

// Redirects followed at most, each checked as the first address is.
constexpr int kRedirects = 10;

// A GET of a picture or clip, its body in `file` (through `through`, when
// given) when one is given. Every address, each redirect's too, must pass
// `media_address`; no key goes with it.
net::Response fetch_media(net::Client& client, std::string url, const fs::path* file,
                          const common::files::Temporary* through) {
  client.follow(false);
  for (int hop = 0;; ++hop) {
    if (!media_address(url))
      throw Error::net(
          fmt::format("адрес {} не https (http — только на этот компьютер), не скачиваю", net::redact(url)));
    net::Response r;
    try {
      r = !file ? client.get(url) : through ? client.save(url, *file, *through) : client.save(url, *file);
    } catch (const net::Error& e) {
      throw Error::net(e.what());
    }
    if (r.status >= 300 && r.status <= 399 && !r.redirect.empty()) {
      if (hop == kRedirects)
        throw Error::net(fmt::format("больше {} перенаправлений с {}", kRedirects, net::redact(url)));
      url = std::move(r.redirect);
      continue;
    }
    if (!two_hundred(r.status)) throw Error::net(fmt::format("HTTP {} на {}", r.status, net::redact(url)));
    return r;
  }
}

net::Client media_client(const net::ClientFactory& make) {
  auto client = client_for(make, 300s);
  client.set_limit(net::kMediaLimit);
  return client;
}

}  // namespace

std::string download(const net::ClientFactory& make, const std::string& url) {
  auto client = media_client(make);
  return std::move(fetch_media(client, url, nullptr, nullptr).body);
}

void download(const net::ClientFactory& make, const std::string& url, const fs::path& file) {
  auto client = media_client(make);
  fetch_media(client, url, &file, nullptr);
}

void download(net::Client& client, const std::string& url, const fs::path& file,
              const common::files::Temporary& through) {
  fetch_media(client, url, &file, &through);
}

}  // namespace dedivu_duze::fal
