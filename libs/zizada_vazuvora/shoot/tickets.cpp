#include "zizada_vazuvora/shoot/tickets.hpp"

#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/out.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::shoot {

namespace json = common::json;
namespace net = dedivu_duze::net;
using video::Error;

common::files::Lock дождаться(const fs::path& folder, std::string_view name, std::chrono::seconds limit,
                              common::Clock& clock) {
  const auto deadline = clock.steady() + limit;
  const fs::path file = folder / fs::path(std::string(name));
  for (;;) {
    std::optional<common::files::Lock> lock;
    try {
      lock = common::files::Lock::try_take(file, 0666);
    } catch (const common::files::Lock::Error& e) {
      throw Error::io(e.what());
    }
    if (lock) return std::move(*lock);
    if (clock.steady() >= deadline) throw Error::busy(folder);
    clock.sleep_for(std::chrono::milliseconds(500));
  }
}

std::string номер(std::string_view text) {
  std::uint32_t h = 0x84222325u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x1b3u;
  }
  return fmt::format("{:08x}", h);
}

std::string новый_номер(const fs::path& path, const common::Clock& clock) {
  const auto since = clock.now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return номер(fmt::format("{}:{}:{}", common::files::display(path), ns, ::getpid()));
}

std::uint64_t сейчас(const common::Clock& clock) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string отпечаток(std::string_view model, const json::Json& input) {
  common::Sha256 h;
  h.update(model);
  h.update("\n");
  h.update(json::compact(input));
  return h.hex();
}

namespace {

// A ticket file as it reads.
struct Запись {
  std::string id;
  std::optional<std::string> digest;  // none in an id-only ticket
  std::optional<std::string> status_url, result_url;
};

std::optional<Запись> read(const fs::path& file) {
  std::optional<std::string> text;
  try {
    text = common::files::read_if_exists(file);
  } catch (const std::system_error&) {
    return std::nullopt;  // unreadable counts as no ticket: the request is paid anew
  }
  if (!text) return std::nullopt;
  const auto first = text->find('\n');
  if (std::string_view id = common::unicode::trim(*text); id.find('\n') == std::string_view::npos) {
    if (id.empty()) return std::nullopt;
    return Запись{std::string(id), std::nullopt, std::nullopt, std::nullopt};
  }
  Запись r;
  r.id = text->substr(0, first);
  const auto second = text->find('\n', first + 1);
  if (r.id.empty() || second == std::string::npos) return std::nullopt;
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

bool on_queue_host(const fal::Queue& q, const std::string& url) {
  auto base = net::origin(q.base);
  auto there = net::origin(url);
  return base && there && *base == *there;
}

std::string text_of(const fal::Queue& q, const fal::Ticket& t, const std::string& digest) {
  json::Json where = json::Json::object();
  if (on_queue_host(q, t.status_url)) where["status_url"] = t.status_url;
  if (t.result_url && on_queue_host(q, *t.result_url)) where["result_url"] = *t.result_url;
  return fmt::format("{}\n{}\n{}", t.request_id, digest, json::compact(where));
}

// The paid request the ticket file names, when it is the one asked for now.
std::optional<fal::Ticket> paid(const fal::Queue& q, const Запись& r, const std::string& model,
                                const std::string& digest, const std::string& note, std::optional<double> price) {
  if (r.digest && *r.digest != digest) return std::nullopt;
  for (auto& t : fal::open_tickets(q.state))
    if (t.request_id == r.id && t.model == model) return std::move(t);
  // Fetched by another waiter, which removed the stored ticket: the request
  // is taken up again from its own addresses (id-only tickets have none).
  if (!r.digest || !r.status_url || !on_queue_host(q, *r.status_url)) return std::nullopt;
  fal::Ticket t;
  t.request_id = r.id;
  t.model = model;
  t.status_url = *r.status_url;
  if (r.result_url && on_queue_host(q, *r.result_url)) t.result_url = r.result_url;
  t.source = dedivu_duze::spend::Source::Video;
  t.note = note;
  t.usd = price ? *price : fal::price(model);
  t.at = static_cast<std::int64_t>(сейчас(*q.clock));
  return t;
}

}  // namespace

fal::Ticket поставить(const fal::Queue& queue, const std::string& key, const std::string& model, json::Json input,
                      const std::string& note, std::optional<double> price, const fs::path& ticket_file) {
  const std::string digest = отпечаток(model, input);
  if (auto r = read(ticket_file)) {
    if (auto t = paid(queue, *r, model, digest, note, price)) {
      common::out::line("{}: досматриваю оплаченный запрос {}", note, common::unicode::printable(t->request_id));
      return std::move(*t);
    }
  }
  fal::Ticket t;
  try {
    t = fal::post_priced(queue, key, model, input, dedivu_duze::spend::Source::Video, note, price);
  } catch (const fal::Error& e) {
    throw Error::fal(e);
  }
  try {
    common::files::write_atomic(ticket_file, text_of(queue, t, digest));
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  return t;
}

std::string забрать(const fal::Queue& queue, const std::string& key, const fal::Ticket& ticket,
                    const fs::path& ticket_file) {
  // A ticket left behind (a removal that failed) names a request whose
  // outcome is booked: taking it up again fetches that outcome, pays nothing.
  auto done = [&] {
    std::error_code ec;
    fs::remove(ticket_file, ec);
  };
  try {
    std::string url = fal::resume(queue, key, ticket);
    done();
    return url;
  } catch (const fal::Error& e) {
    // Refused is the request's final answer: the next run asks anew instead
    // of taking up a request that can only be refused again. A wait cut
    // short keeps the ticket.
    if (e.kind() == fal::Error::Kind::Refused) done();
    throw;
  }
}

}  // namespace zizada_vazuvora::shoot
