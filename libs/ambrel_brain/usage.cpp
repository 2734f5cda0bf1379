#include "ambrel_brain/usage.hpp"

#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "ambrel_brain/router.hpp"
#include "ambrel_brain/runtime.hpp"
#include "ambrel_brain/session.hpp"
#include "ambrel_brain/sqlite_handles.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/spend.hpp"

namespace ambrel_brain::usage {

namespace cj = common::json;
namespace files = common::files;
using nlohmann::json;

namespace {

constexpr std::string_view kSeenFile = "учтено-раннтаймом.json";
constexpr std::string_view kAsideSuffix = ".битый";

struct Prices {
  double input, output, cache_read;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

Prices prices_of(std::string_view model) {
  std::string m = lower_ascii(model);
  if (has(m, {"ollama", "qwen", "gemma"})) return {0, 0, 0};
  if (has(m, {"haiku"})) return {1, 5, 0.1};
  if (has(m, {"gpt-4.1"})) return {2, 8, 0.5};
  return {3, 15, 0.3};
}

double count(const json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  return it != usage.end() && it->is_number() ? it->get<double>() : 0;
}

// ---- The seen state --------------------------------------------------------

template <class N>
std::map<std::string, N> read_map(const cj::Value& v, N (*read)(const cj::Value&)) {
  if (!v.is_object()) cj::invalid_type(v, "a map");
  std::map<std::string, N> out;
  for (const auto& m : v.members) out[m.key] = read(m.value);  // a repeated key: the last one counts
  return out;
}

std::uint64_t read_u64(const cj::Value& v) { return cj::as_u64(v); }
std::int64_t read_i64(const cj::Value& v) { return cj::as_i64(v); }

// ---- The daemon's own sessions ---------------------------------------------

// The session keys under which the daemon asks: "agent:{tier}:{conversation}"
// for every tier and the one conversation it uses.
std::set<std::string> own_keys() {
  std::set<std::string> keys;
  for (auto tier : {router::Tier::Local, router::Tier::Main, router::Tier::Strong})
    keys.insert("agent:" + std::string(router::tag(tier)) + ":" + session::SessionKey{"main"}.text);
  return keys;
}

// The session ids the runtime's session index of one agent gives the daemon's
// own keys. An index that is missing or does not read names none.
void own_sessions(const fs::path& sessions, const std::set<std::string>& keys, std::set<std::string>& ids) {
  json index;
  try {
    auto text = files::read(sessions / runtime::kSessionIndex);
    index = json::parse(files::skip_bom(text));
  } catch (const std::exception&) {
    return;
  }
  if (!index.is_object()) return;
  for (const auto& key : keys) {
    auto entry = index.find(key);
    if (entry == index.end() || !entry->is_object()) continue;
    auto id = entry->find("sessionId");
    if (id != entry->end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      ids.insert(id->get<std::string>());
  }
}

// ---- Listing ----------------------------------------------------------------

std::vector<fs::directory_entry> list(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

bool is_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

bool is_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec);
}

// Depth first, entries in listing order; folders reached through a link are
// not entered (a link loop must not hold a pass).
void find_databases(const fs::path& dir, std::vector<fs::path>& out) {
  for (const auto& e : list(dir)) {
    std::error_code ec;
    if (e.is_symlink(ec) && is_dir(e)) continue;
    if (is_dir(e)) find_databases(e.path(), out);
    else if (e.path().extension() == ".sqlite") out.push_back(e.path());
  }
}

// ---- One pass -----------------------------------------------------------------

struct Pass {
  const dedivu_duze::spend::Ledger* ledger = nullptr;  // where the pass books
  Seen seen;
  std::optional<std::string> text;  // the seen-state file as read, when it was
  bool book = true;                 // false: only note where everything stands
  double sum = 0;

  double take(std::string_view event) {
    if (!book) return 0;
    double c = record_line(*ledger, event);
    sum += c;
    return c;
  }
};

void read_session_file(Pass& pass, const fs::path& file, bool own) {
  std::string key = files::display(file);
  std::uint64_t pos = 0;
  if (auto it = pass.seen.files.find(key); it != pass.seen.files.end()) pos = it->second;

  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return;
  if (pos > size) pos = 0;  // replaced or truncated: read it again from the start
  if (pos == size) return;

  std::string text;
  try {
    text = files::read(file);
  } catch (const std::exception&) {
    return;
  }
  if (text.size() < pos) return;
  // Positions are only ever stored at the end of a line; one that is not there
  // belongs to another file that has taken this one's place.
  if (pos > 0 && text[pos - 1] != '\n') pos = 0;

  auto end = text.rfind('\n');
  if (end == std::string::npos || end < pos) return;  // no complete line yet
  std::string_view rest(text.data() + pos, end + 1 - pos);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!own) pass.take(line);
    rest.remove_prefix(nl + 1);
  }
  pass.seen.files[key] = end + 1;
}

using sqlite::Db;
using sqlite::Stmt;

void read_database(Pass& pass, const fs::path& file, const std::set<std::string>& own) {
  // A plain file name opened read-only, never a URI: the path is the runtime's,
  // and none of its characters may turn into open parameters. An absolute path
  // cannot begin with "file:".
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) return;
  Db db;
  if (sqlite3_open_v2(absolute.c_str(), &db.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;

  {
    Stmt count;
    if (sqlite3_prepare_v2(db.db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='transcript_events'",
                           -1, &count.s, nullptr) != SQLITE_OK ||
        sqlite3_step(count.s) != SQLITE_ROW || sqlite3_column_int64(count.s, 0) < 1)
      return;
  }

  Stmt rows;
  if (sqlite3_prepare_v2(db.db, "SELECT session_id, seq, event_json FROM transcript_events ORDER BY session_id, seq",
                         -1, &rows.s, nullptr) != SQLITE_OK)
    return;
  std::string shown = files::display(file);
  for (;;) {
    int rc = sqlite3_step(rows.s);
    if (rc != SQLITE_ROW) break;  // the end, or an error that ends this database
    if (sqlite3_column_type(rows.s, 0) != SQLITE_TEXT || sqlite3_column_type(rows.s, 1) != SQLITE_INTEGER ||
        sqlite3_column_type(rows.s, 2) != SQLITE_TEXT)
      continue;
    auto text = [&](int col) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(rows.s, col));
      return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(rows.s, col)));
    };
    std::string session(text(0));
    std::int64_t seq = sqlite3_column_int64(rows.s, 1);
    // The key is written into the seen-state file, which holds text only: a
    // session id that is not UTF-8 would keep the file from being written and
    // every pass would book its rows again.
    std::string key = shown + "#" + common::unicode::lossy(session);
    auto it = pass.seen.события.find(key);
    if (it != pass.seen.события.end() && it->second >= seq) continue;
    if (!own.contains(session)) pass.take(text(2));
    pass.seen.события[key] = seq;
  }
}

// The seen state to start from. A file that cannot be read or parsed is moved
// aside and the pass books nothing.
Pass start_pass(const fs::path& path) {
  Pass pass;
  std::string why;
  try {
    auto text = files::read_if_exists(path);
    if (!text) return pass;
    pass.seen = Seen::parse(files::skip_bom(*text));
    pass.text = std::move(text);
    return pass;
  } catch (const std::exception& e) {
    why = e.what();
  }
  pass.book = false;
  fs::path aside = path;
  aside += kAsideSuffix;
  std::error_code ec;
  fs::rename(path, aside, ec);
  common::out::err("учёт раннтайма: {} не читается ({}){} — учитываю только новое", files::display(path), why,
                   ec ? std::string() : " и отложен в " + files::display(aside));
  return pass;
}

}  // namespace

Seen Seen::parse(std::string_view text) {
  auto v = cj::parse(text);
  Seen seen;
  if (v.type == cj::Value::Type::Array) {
    if (v.items.size() > 2) cj::invalid_value(v, "a sequence of 2 elements");
    if (v.items.size() > 0) seen.files = read_map(v.items[0], read_u64);
    if (v.items.size() > 1) seen.события = read_map(v.items[1], read_i64);
    return seen;
  }
  cj::Record(v, "struct Seen")
      .optional("files", [&](const cj::Value& x) { seen.files = read_map(x, read_u64); })
      .optional("события", [&](const cj::Value& x) { seen.события = read_map(x, read_i64); })
      .finish();
  return seen;
}

std::string Seen::to_text() const {
  // The maps go through the sorted JSON form: an ordered object built key by
  // key searches for each key first, which is quadratic in the sessions.
  cj::OrderedJson j = cj::OrderedJson::object();
  j["files"] = cj::ordered(cj::Json(files));
  j["события"] = cj::ordered(cj::Json(события));
  return cj::pretty(j);
}

fs::path seen_path(const fs::path& state) { return state / kSeenFile; }

std::string_view provider_of(std::string_view model) {
  std::string m = lower_ascii(model);
  if (has(m, {"claude"})) return "anthropic";
  if (has(m, {"gpt", "o1"})) return "openai";
  if (has(m, {"qwen", "gemma", "ollama"})) return "локально";
  return "неизвестно";
}

double cost(std::string_view model, const nlohmann::json& usage) {
  Prices p = prices_of(model);
  return (p.input * count(usage, "input") + p.output * count(usage, "output") +
          p.cache_read * count(usage, "cacheRead") + p.input * count(usage, "cacheWrite") * 1.25) /
         1'000'000.0;
}

double record_line(const dedivu_duze::spend::Ledger& ledger, std::string_view event) {
  json doc = json::parse(event, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto message = doc.find("message");
  if (message == doc.end() || !message->is_object()) return 0;
  auto role = message->find("role");
  if (role == message->end() || !role->is_string() || *role != "assistant") return 0;
  auto usage = message->find("usage");
  if (usage == message->end()) return 0;
  auto model_it = message->find("model");
  std::string model = model_it != message->end() && model_it->is_string() ? model_it->get<std::string>() : "неизвестно";
  double c = cost(model, *usage);
  // Counts too large for a double give no finite price; nothing sensible to book.
  if (!(c > 0) || !std::isfinite(c)) return 0;
  dedivu_duze::spend::spent(ledger, dedivu_duze::spend::Source::Chat, provider_of(model), model, "телеграм", c);
  return c;
}

double collect(const fs::path& profile, const fs::path& state_folder, const common::Clock& clock) {
  fs::path state = seen_path(state_folder);
  const dedivu_duze::spend::Ledger ledger{dedivu_duze::spend::path(state_folder), clock};
  Pass pass = start_pass(state);
  pass.ledger = &ledger;

  fs::path agents = profile / runtime::kAgentsFolder;
  auto keys = own_keys();
  std::set<std::string> own_ids;
  for (const auto& agent : list(agents)) {
    fs::path sessions = agent.path() / runtime::kSessionsFolder;
    std::set<std::string> own_here;
    own_sessions(sessions, keys, own_here);
    own_ids.insert(own_here.begin(), own_here.end());
    for (const auto& e : list(sessions)) {
      std::string name = common::unicode::lossy(e.path().filename().string());
      if (!name.ends_with(".jsonl") || name.find("trajectory") != std::string::npos || !is_file(e)) continue;
      std::string id = name.substr(0, name.size() - 6);
      read_session_file(pass, e.path(), own_here.contains(id));
    }
  }

  std::vector<fs::path> databases;
  find_databases(agents, databases);
  for (const auto& db : databases) read_database(pass, db, own_ids);

  try {
    // Written only when it changed: most passes find nothing new.
    std::string text = pass.seen.to_text();
    if (text != pass.text) {
      files::write_private(state, text);
    }
  } catch (const std::exception&) {
    // Nothing to do about it here: the ledger beside it cannot be written either.
  }
  return pass.sum;
}

}  // namespace ambrel_brain::usage
