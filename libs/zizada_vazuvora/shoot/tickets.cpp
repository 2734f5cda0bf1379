#include "zizada_vazuvora/shoot/tickets.hpp"

#include <algorithm>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "common/out.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::shoot {

namespace json = common::json;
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

bool свободен(const fs::path& folder, std::string_view name) {
  try {
    return common::files::Lock::try_take(folder / fs::path(std::string(name)), 0666).has_value();
  } catch (const common::files::Lock::Error&) {
    return true;  // the runner started on it reports the error to the owner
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

// The paid request a ticket file names, when it is the one asked for now:
// from the fal client's stored ticket, or from the request's addresses.
std::optional<fal::Ticket> stored(const fal::Queue& q, const fal::KeyedRecord& r, const std::string& model) {
  for (auto& t : fal::open_tickets(q.state))
    if (t.request_id == r.request_id && t.model == model) return std::move(t);
  return std::nullopt;
}
std::optional<fal::Ticket> from_addresses(const fal::Queue& q, const fal::KeyedRecord& r, const std::string& model,
                                          const fal::Keyed& keyed, const std::string& note,
                                          std::optional<double> price) {
  // Id-only tickets hold no addresses.
  if (!r.digest || !r.status_url || !fal::on_queue_host(q, *r.status_url)) return std::nullopt;
  fal::Ticket t;
  t.request_id = r.request_id;
  t.model = model;
  t.status_url = *r.status_url;
  if (r.result_url && fal::on_queue_host(q, *r.result_url)) t.result_url = r.result_url;
  t.source = dedivu_duze::spend::Source::Video;
  t.note = note;
  t.usd = price ? *price : fal::price(model);
  t.at = static_cast<std::int64_t>(сейчас(*q.clock));
  t.keyed = keyed;
  return t;
}

fal::Keyed keyed_to(const fs::path& ticket_file, const std::string& model, const json::Json& input) {
  std::error_code ec;
  fs::path file = fs::absolute(ticket_file, ec);
  if (ec) file = ticket_file;  // no working folder: relative, as given
  return {file.lexically_normal(), отпечаток(model, input)};
}

// The paid request of the ticket file that `keyed` names, when there is one
// to take up; the line that says so printed.
std::optional<fal::Ticket> take_up(const fal::Queue& queue, const std::string& model, const fal::Keyed& keyed,
                                   const std::string& note, std::optional<double> price, const fs::path& ticket_file) {
  auto r = fal::read_keyed(ticket_file);
  if (r && r->digest && *r->digest != keyed.digest) r.reset();  // another request's
  std::optional<fal::Ticket> t;
  if (r) t = stored(queue, *r, model);
  // The fal client's ticket keyed to this file: a run that ended after the
  // request id was kept may have left it without its ticket file, or before
  // it got its name.
  if (!t) t = fal::keyed_ticket(queue, keyed);
  // Fetched by another waiter, which removed the stored ticket.
  if (!t && r) t = from_addresses(queue, *r, model, keyed, note, price);
  if (t)
    common::out::line("{}: досматриваю оплаченный запрос {}", common::unicode::printable(note),
                      common::unicode::printable(t->request_id));
  return t;
}

}  // namespace

std::optional<fal::Ticket> поднять(const fal::Queue& queue, const std::string& model, const json::Json& input,
                                   const std::string& note, std::optional<double> price, const fs::path& ticket_file) {
  return take_up(queue, model, keyed_to(ticket_file, model, input), note, price, ticket_file);
}

std::vector<std::uint64_t> открытые(const fs::path& folder, std::string_view head) {
  std::vector<std::uint64_t> out;
  for (const fs::path& entry : common::files::entries(folder)) {
    const std::string name = entry.filename().string();
    // A number written with a leading zero is not one this folder's writers make.
    if (auto n = layout::номер(name, head, ".запрос"); n && name[head.size()] != '0') out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

fal::Ticket поставить(const fal::Queue& queue, const std::string& key, const std::string& model, json::Json input,
                      const std::string& note, std::optional<double> price, const fs::path& ticket_file) {
  const fal::Keyed keyed = keyed_to(ticket_file, model, input);
  if (auto t = take_up(queue, model, keyed, note, price, ticket_file)) return std::move(*t);
  try {
    return fal::post_priced(queue, key, model, input, dedivu_duze::spend::Source::Video, note, price, keyed);
  } catch (const fal::Error& e) {
    throw Error::fal(e);
  }
}

std::string забрать(const fal::Queue& queue, const std::string& key, const fal::Ticket& ticket,
                    const fs::path& ticket_file) {
  try {
    return fal::resume(queue, key, ticket);
  } catch (const fal::Error& e) {
    // Refused is the request's final answer: the next run asks anew instead
    // of taking up a request that can only be refused again. A wait cut
    // short keeps the ticket.
    if (e.kind() == fal::Error::Kind::Refused) отпустить(ticket_file);
    throw;
  }
}

void отпустить(const fs::path& ticket_file) {
  std::error_code ec;
  fs::remove(ticket_file, ec);
}

fs::path билет(const fs::path& result) {
  fs::path file = result;
  file.replace_extension(fs::path(".запрос"));
  return file;
}

}  // namespace zizada_vazuvora::shoot
