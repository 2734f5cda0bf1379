// Fuzz target: a shoot's ticket file ("….запрос") and a pending record of the
// fal queue ("….отправка") as a person may leave them. The input holds, cut at
// NUL bytes: the ticket file's text, the record's text, and a non-empty third
// part when the record lies in the queue's folder under a ticket's name
// instead. "@digest" in either text stands for the fingerprint of the request
// asked for, "@file" for the ticket file's path.
//
// A record reads or is refused with a positioned fault, a byte-order mark
// before it changes nothing, and one that reads is written to a text that
// reads back the same. A ticket file reads the same with a byte-order mark
// before it and with its lines ended by CRLF; the text written for what it names reads back as the same
// request and fingerprint, with the addresses on the queue's host. Taking the
// request up gives the one the ticket file names (of the model asked for) or
// the fal client's ticket keyed to that file, never one whose fingerprint is
// another's, and the key's addresses come from the ticket file only when they
// are on the queue's host. Settling the queue's folder books a pending record
// once as an unknown line and removes it, gives a record holding a ticket its
// ticket's name, removes a torn one, and books nothing more the second time.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/fal_tickets.hpp"
#include "dedivu_duze/spending/spend.hpp"
#include "fuzz_check.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace fal = dedivu_duze::fal;
namespace spend = dedivu_duze::spend;
namespace shoot = zizada_vazuvora::shoot;

constexpr std::string_view kModel = "fal-ai/flux/dev";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kQueue = "https://queue.fal.run";

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string with(std::string_view text, std::string_view digest, const fs::path& file) {
  std::string out(text);
  for (auto [mark, value] : {std::pair<std::string_view, std::string_view>{"@digest", digest},
                             std::pair<std::string_view, std::string_view>{"@file", file.native()}})
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
      out.replace(at, mark.size(), value);
  return out;
}

bool same(const std::optional<fal::KeyedRecord>& a, const std::optional<fal::KeyedRecord>& b) {
  if (!a || !b) return !a && !b;
  return a->request_id == b->request_id && a->digest == b->digest && a->status_url == b->status_url &&
         a->result_url == b->result_url;
}

std::optional<fal::Ticket> ticket_of(std::string_view text) {
  try {
    return fal::from_text(text);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::vector<spend::Entry> ledger(const fs::path& state) {
  std::vector<spend::Entry> out;
  spend::each(spend::path(state), std::numeric_limits<std::int64_t>::min(),
              [&](spend::Entry&& e) { out.push_back(std::move(e)); });
  return out;
}

fal::Queue queue(const fs::path& state, common::Clock& clock) {
  fal::Queue q;
  q.state = state;
  q.base = std::string(kQueue);
  q.clock = &clock;
  return q;
}

std::optional<fal::Pending> pending(std::string_view text) {
  std::optional<fal::Pending> p;
  try {
    p = fal::pending_from_text(text);
  } catch (const json::Error& e) {
    fuzz::positioned(e, common::files::skip_bom(text));
  } catch (const std::runtime_error&) {
  }
  std::optional<fal::Pending> marked;
  try {
    marked = fal::pending_from_text(std::string(kBom) + std::string(text));
  } catch (const std::runtime_error&) {
  }
  fuzz::check(marked == p, "a byte-order mark changes a pending record");
  if (p) {
    try {
      fuzz::check(fal::pending_from_text(fal::to_text(*p)) == *p, "a pending record reads back otherwise");
    } catch (const std::runtime_error&) {
      fuzz::fault("a written pending record does not read back");
    }
  }
  return p;
}

void keyed_file(const fal::Queue& q, const fs::path& file, std::string_view text) {
  put(file, text);
  const auto r = fal::read_keyed(file);
  put(file, std::string(kBom) + std::string(text));
  fuzz::check(same(fal::read_keyed(file), r), "a byte-order mark changes a ticket file");
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
    put(file, crlf);
    fuzz::check(same(fal::read_keyed(file), r), "CRLF line ends change a ticket file");
  }
  if (!r) return;
  fuzz::check(!r->request_id.empty() && r->request_id.find('\n') == std::string::npos,
              "a ticket file names no request");
  fuzz::check(r->digest || (!r->status_url && !r->result_url), "an id-only ticket file with addresses");
  // A blank id with a blank digest is written as a text whose trimmed form is
  // one line, which reads as an id-only file: no writer makes such a pair
  // (its ids are the queue's, its digests fingerprints).
  if (!r->digest || (common::unicode::trim(r->request_id).empty() && common::unicode::trim(*r->digest).empty())) return;

  fal::Ticket t;
  t.request_id = r->request_id;
  t.model = kModel;
  t.status_url = r->status_url.value_or("");
  t.result_url = r->result_url;
  t.keyed = fal::Keyed{file, *r->digest};
  put(file, fal::keyed_text(q, t));
  const auto back = fal::read_keyed(file);
  auto on_host = [&](const std::optional<std::string>& url) {
    return url && fal::on_queue_host(q, *url) ? url : std::nullopt;
  };
  fuzz::check(back && back->request_id == r->request_id && back->digest == r->digest &&
                  back->status_url == on_host(r->status_url) && back->result_url == on_host(r->result_url),
              "a written ticket file reads back otherwise");
}

void take_up(const fal::Queue& q, const fs::path& file, std::string_view text, const fs::path& record,
             std::string_view record_text) {
  const json::Json input{{"prompt", "кот"}};
  put(file, text);
  put(record, record_text);
  const auto r = fal::read_keyed(file);
  std::optional<fal::Ticket> t;
  try {
    t = shoot::поднять(q, std::string(kModel), input, "кадр 1", 0.03, file);
  } catch (const std::exception& e) {
    fuzz::fault(std::string("taking a request up failed: ") + e.what());
  }
  if (!t) return;
  const fal::Keyed keyed{file, shoot::отпечаток(kModel, input)};
  const bool named = r && t->request_id == r->request_id && t->model == kModel &&
                     (!r->digest || *r->digest == keyed.digest);
  fuzz::check(named || t->keyed == keyed, "a request taken up that the ticket file does not name");
  if (!fal::on_queue_host(q, t->status_url) || (t->result_url && !fal::on_queue_host(q, *t->result_url))) {
    const auto stored = ticket_of(record_text);
    fuzz::check(stored && stored->status_url == t->status_url && stored->result_url == t->result_url,
                "a ticket file's address off the queue's host taken up");
  }
}

void settle(const fal::Queue& q, const fs::path& record, std::string_view text, const std::optional<fal::Pending>& p) {
  put(record, text);
  const auto answered = ticket_of(text);
  std::vector<spend::Entry> lost;
  try {
    lost = fal::settle(q);
  } catch (const std::exception& e) {
    fuzz::fault(std::string("settling failed: ") + e.what());
  }
  const auto lines = ledger(q.state);
  if (answered) {
    fuzz::check(lost.empty(), "a record holding a ticket booked as lost");
    const fs::path named = fal::ticket_path(q.state, answered->request_id);
    // A name the file system refuses (a request id past its length) leaves the record.
    std::error_code ec;
    if (fs::exists(named, ec)) {
      fuzz::check(!fs::exists(record), "a record kept beside its ticket");
      fuzz::check(ticket_of(common::files::read(named)) == answered, "a ticket named otherwise than it read");
    }
  } else if (p) {
    fuzz::check(lost.size() == 1 && lost[0] == fal::submission_line(*p), "a pending record not reported once");
    fuzz::check(lines.size() == 1 && lines[0] == lost[0], "a pending record not booked once");
    fuzz::check(!fs::exists(record), "a booked record kept");
  } else {
    fuzz::check(lost.empty() && lines.empty(), "a torn record booked");
    fuzz::check(!fs::exists(record), "a torn record kept");
  }
  try {
    fuzz::check(fal::settle(q).empty(), "a second settling found more");
  } catch (const std::exception& e) {
    fuzz::fault(std::string("settling again failed: ") + e.what());
  }
  fuzz::check(ledger(q.state).size() == lines.size(), "a second settling booked more");
}

// Whether a keyed file of this record lies in `dir`: settling writes one
// that is missing, and the fuzzer must not make it write elsewhere.
bool writes_inside(std::string_view text, const fs::path& dir) {
  const auto t = ticket_of(text);
  if (!t || !t->keyed) return true;
  const fs::path f = t->keyed->file;
  if (!f.is_absolute()) return false;
  const std::string normal = f.lexically_normal().native();
  return normal.starts_with(dir.native() + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static common::ManualClock clock;
  auto parts = fuzz::split(fuzz::text(data, size));
  parts.resize(std::max<std::size_t>(parts.size(), 3));
  const fs::path dir = fuzz::fresh("билеты");
  const fs::path file = dir / "data/опоры/01-в1.запрос";
  const std::string digest = shoot::отпечаток(kModel, json::Json{{"prompt", "кот"}});
  const std::string text = with(parts[0], digest, file);
  const std::string record_text = with(parts[1], digest, file);
  const bool as_ticket = !parts[2].empty();

  const auto p = pending(record_text);
  {
    const auto q = queue(dir / "state-0", clock);
    keyed_file(q, file, text);
  }
  if (!writes_inside(record_text, dir)) return 0;
  {
    const auto q = queue(dir / "state-1", clock);
    const fs::path record = fal::tickets_dir(q.state) / (as_ticket ? "fuzz.json" : "1700000000-1-0.отправка");
    take_up(q, file, text, record, record_text);
  }
  {
    const auto q = queue(dir / "state-2", clock);
    settle(q, fal::tickets_dir(q.state) / "1700000000-1-0.отправка", record_text, p);
  }
  return 0;
}
