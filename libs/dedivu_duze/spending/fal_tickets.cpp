#include "dedivu_duze/spending/fal_tickets.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/net.hpp"

namespace dedivu_duze::fal {

namespace json = common::json;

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
  // An editor may have put a byte-order mark before the id.
  const std::string_view body = common::files::skip_bom(*text);
  if (std::string_view id = common::unicode::trim(body); id.find('\n') == std::string_view::npos) {
    if (id.empty()) return std::nullopt;
    return KeyedRecord{std::string(id), std::nullopt, std::nullopt, std::nullopt};
  }
  const auto first = body.find('\n');
  const auto second = body.find('\n', first + 1);
  // Lines end at LF or CRLF: an editor on Windows saves the latter, and a
  // carriage return kept in the id or the digest would name another request.
  // Every carriage return before the line feed is part of the line end, so
  // that what is read is written back as it reads.
  const auto line = [&](std::size_t from, std::size_t end) {
    std::string_view l = body.substr(from, end - from);
    while (l.ends_with('\r')) l.remove_suffix(1);
    return std::string(l);
  };
  KeyedRecord r;
  r.request_id = line(0, first);
  if (r.request_id.empty() || second == std::string_view::npos) return std::nullopt;
  r.digest = line(first + 1, second);
  const json::Json where = json::from_outside(body.substr(second + 1));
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

// ---- shared with the submission ---------------------------------------------

void forget(const Queue& q, const Ticket& t) {
  std::error_code ec;
  fs::remove(ticket_path(q.state, t.request_id), ec);  // a second waiter may have removed it
}

spend::Entry submission_line(const Ticket& t) {
  return spend::Entry{t.at, t.source, "fal", t.model, t.usd, t.note, spend::State::Unknown, t.request_id};
}
spend::Entry submission_line(const Pending& p) {
  return spend::Entry{p.at, p.source, p.provider, p.model, p.usd, p.note, spend::State::Unknown, std::nullopt};
}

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

namespace {

// Every submission line of the ledger, whatever its time.
void each_submission(const Queue& q, const std::function<void(const spend::Entry&)>& fn) {
  spend::each(spend::path(q.state), std::numeric_limits<std::int64_t>::min(), [&](spend::Entry&& e) {
    if (e.state == spend::State::Unknown) fn(e);
  });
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

}  // namespace dedivu_duze::fal
