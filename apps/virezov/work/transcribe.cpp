// "transcribe": a recording in the inbox to a transcript.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "update.hpp"
#include "work/meeting.hpp"
#include "zizada_vazuvora/transcribe/transcribe.hpp"

namespace virezov {

namespace fs = std::filesystem;
namespace transcribe_ = zizada_vazuvora::transcribe;
using common::json::Json;

namespace {

// Wait rounds an item may spend before its recording is given up.
constexpr std::uint32_t kWaitRounds = 10;

// Wait-round counts per item id, read and changed only under the mutex; the std::less<> comparator
// lets find take a string_view without building a string.
struct Rounds {
  std::mutex m;
  std::map<std::string, std::uint32_t, std::less<>> count;
};
// A function-local static, so it is built on the first call, and that build is thread-safe.
Rounds& ПРОПУСКИ() {
  static Rounds r;
  return r;
}

// Digests of recordings being transcribed right now. взять_в_работу adds one, and the destructor
// of ОсвободитьПоОкончании removes it.
struct InWork {
  std::mutex m;
  std::set<std::string, std::less<>> digests;
};
InWork& В_РАБОТЕ() {
  static InWork w;
  return w;
}

std::string error_answer(std::string_view text) { return common::json::compact(Json{{"error", text}}); }

// Accepts exactly 64 characters from 0-9 and a-f, so uppercase hex is refused. The digest later
// becomes part of the cache file name.
bool lower_hex_digest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Adds one round for the item. Below kWaitRounds it logs and returns false without answering, so
// calls 1 to 9 return false. The tenth call drops the count, answers the error "файла нет" and
// returns true.
bool подождать_запись(const common::work::Task& item, const Answer& answer, std::string_view reason) {
  std::uint32_t rounds;
  {
    auto& table = ПРОПУСКИ();
    std::lock_guard g(table.m);
    // operator[] inserts zero for an unseen id, so its first round counts as 1.
    rounds = ++table.count[std::string(item.id)];
  }
  std::string id = common::unicode::printable(item.id);
  if (rounds < kWaitRounds) {
    common::out::line("расшифровка {}: {}", id, reason);
    return false;
  }
  common::out::line("расшифровка {}: {} — столько кругов не ждём", id, reason);
  забыть_пропуски(item.id);
  answer(item.id, error_answer("файла нет"));
  return true;
}

// Does nothing when the id has no count.
void забыть_пропуски(std::string_view id) {
  auto& table = ПРОПУСКИ();
  std::lock_guard g(table.m);
  if (auto it = table.count.find(id); it != table.count.end()) table.count.erase(it);
}

// Only the first caller for a digest gets true; later callers get false until the release erases
// it.
bool взять_в_работу(std::string_view digest) {
  auto& set = В_РАБОТЕ();
  std::lock_guard g(set.m);
  return set.digests.emplace(digest).second;
}

ОсвободитьПоОкончании::~ОсвободитьПоОкончании() {
  auto& set = В_РАБОТЕ();
  std::lock_guard g(set.m);
  if (auto it = set.digests.find(digest_); it != set.digests.end()) set.digests.erase(it);
}

// Returning true means the item was handled, answered or not; returning false comes only from
// подождать_запись while the recording is still awaited. The file must exist and match its digest
// before the cache is read, and the claim is taken only on a cache miss.
bool transcribe(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Paths& paths,
                const common::work::Task& item, const Answer& answer, const transcribe_::Limits& limits) {
  const Json& payload = item.payload;
  const Json* sha = payload.is_object() ? common::json::find(payload, {"sha256"}) : nullptr;
  // A missing or non-string hash is only logged: true is returned with no answer.
  if (!sha || !sha->is_string()) {
    common::out::line("расшифровка без хеша файла: {}", common::unicode::printable(item.id));
    return true;
  }
  const std::string& sha256 = sha->get_ref<const std::string&>();
  const Json* name_value = common::json::find(payload, {"name"});
  std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "запись.wav";

  // Both come from the node and become a path: checked before any file is touched.
  if (!common::files::safe_name(name)) {
    answer(item.id, error_answer("имя записи не годится: нужно одно имя файла в папке загрузок"));
    return true;
  }
  if (!lower_hex_digest(sha256)) {
    answer(item.id, error_answer("хеш записи не годится: нужны 64 строчные шестнадцатеричные цифры"));
    return true;
  }

  fs::path inbox = settings.inbox_dir();
  fs::path recording = inbox / name;
  std::string shown = common::unicode::printable(name);
  std::error_code ec;
  // A missing file, a read failure and a digest mismatch each spend one wait round.
  if (!fs::is_regular_file(recording, ec))
    return подождать_запись(item, answer, fmt::format("файла {} ({}) ещё нет", shown, sha256));
  std::string on_disk;
  try {
    on_disk = digest(recording);
  } catch (const std::exception& e) {
    return подождать_запись(item, answer, fmt::format("не прочитать {}: {}", shown, common::out::message(e)));
  }
  if (on_disk != sha256) return подождать_запись(item, answer, fmt::format("на диске ещё прошлая запись {}", shown));
  // Once the file matches, its count is cleared, so a later wait for the same id starts again from
  // zero.
  забыть_пропуски(item.id);

  // The cache is keyed by the recording's digest, so the same audio under another name reuses its
  // transcript.
  fs::path cache = inbox / (sha256 + ".расшифровка.json");
  std::optional<std::string> cached;
  try {
    cached = common::files::read(cache);
  } catch (const std::exception&) {
    // Not there or not readable: the recording is transcribed again.
  }
  if (cached) {
    common::out::line("расшифровка {}: отдаю готовую", shown);
    answer(item.id, *cached);
    return true;
  }

  // A second request for the same digest is answered with an error at once rather than waiting for
  // the first.
  if (!взять_в_работу(sha256)) {
    common::out::line("расшифровка {}: уже идёт, жду её же", shown);
    answer(item.id, error_answer("расшифровка уже идёт"));
    return true;
  }
  // Releases the claim on every later return and on exceptions.
  ОсвободитьПоОкончании release(sha256);

  transcribe_::Places places{paths.runtime, paths.settings_file(), paths.temp, limits};
  auto local = transcribe_::Local::detect(places);
  if (!local) {
    answer(item.id, error_answer("на маке нет whisper"));
    return true;
  }
  common::out::line("расшифровываю {} локально", shown);
  auto began = std::chrono::steady_clock::now();

  std::string text;
  try {
    auto transcript = transcribe_::transcribe_meeting(*local, {{transcribe_::Track::Microphone, recording}}, places);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    common::out::line("расшифровка {} готова за {} с", common::unicode::printable(item.id), seconds.count());
    try {
      text = transcribe_::to_json(transcript);
    } catch (const std::exception& e) {
      text = error_answer(fmt::format("расшифровка не сериализуется: {}", e.what()));
    }
  } catch (const std::exception& e) {
    text = error_answer(e.what());
  }

  // Text holding the quoted word "error" anywhere is not cached, which covers every error answer
  // built above.
  if (text.find("\"error\"") == std::string::npos) {
    try {
      common::files::write_private(cache, text);
    } catch (const std::exception&) {
      // The transcript is answered all the same; the next request makes it again.
    }
  }
  // The answer goes out even when writing the cache failed.
  answer(item.id, text);
  return true;
}

}  // namespace virezov
