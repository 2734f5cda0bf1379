#include "dedivu_duze/settings/secrets.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/out.hpp"
#include "common/thread.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/secrets_detail.hpp"
#include "platform/keychain.hpp"
#include "platform/product.hpp"

namespace dedivu_duze::secrets {

namespace {

namespace fs = std::filesystem;
namespace files = common::files;
namespace keychain = platform::keychain;
using namespace std::chrono_literals;

constexpr std::array<Known, 16> kKnown{{
    {"ANTHROPIC_API_KEY", "Anthropic", Provider::Anthropic, true},
    {"OPENAI_API_KEY", "OpenAI", Provider::OpenAi, true},
    {"TELEGRAM_BOT_TOKEN", "Telegram-бот", Provider::None, true},
    {"CALENDAR_ICS_URL", "Календарь (секретная ссылка iCal)", Provider::None, true},
    {"GOOGLE_CLIENT_ID", "Google (id приложения)", Provider::None, true},
    {"GOOGLE_CLIENT_SECRET", "Google (секрет приложения)", Provider::None, true},
    {"GOOGLE_REFRESH_TOKEN", "Google (разрешение на календарь)", Provider::None, true},
    {"IMAP_PASSWORD", "Почта (пароль приложения)", Provider::None, true},
    {"GUEST_BOT_TOKEN", "Бот для гостей", Provider::None, true},
    {"FAL_KEY", "fal.ai (видео)", Provider::None, true},
    {"ELEVENLABS_API_KEY", "ElevenLabs (озвучка роликов)", Provider::None, true},
    {"TELEGRAM_API_ID", "Telegram API id (чтение переписок)", Provider::None, false},
    {"TELEGRAM_API_HASH", "Telegram API hash (чтение переписок)", Provider::None, false},
    {"THREADS_ACCESS_TOKEN", "Threads (чтение и посты)", Provider::None, false},
    {"POSTIZ_API_KEY", "Postiz (автопостинг)", Provider::None, false},
    {"HF_TOKEN", "HuggingFace (модели)", Provider::None, false},
}};

// How long a caller waits for one Keychain call.
constexpr auto kKeychainLimit = 3s;

// Set by the first get or set whose Keychain call did not answer in time; from
// then on get and set use the file only. Never cleared in a process's life.
std::atomic<bool> store_hangs{false};

fs::path env_file(const fs::path& state) { return state / "secrets.env"; }

std::string_view strip(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

// ---- the guarded Keychain call ----------------------------------------------

struct Guarded {
  enum class Outcome { Answered, NoAnswer, NotStarted } outcome;
  keychain::Answer answer;
};

// Runs `call` on a detached thread named "secrets-store" and waits for its
// answer at most kKeychainLimit. A late answer finds nobody listening and is
// dropped with the shared slot.
Guarded guarded(std::function<keychain::Answer()> call) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<keychain::Answer> answer;
  };
  auto slot = std::make_shared<Slot>();
  try {
    common::thread::detach("secrets-store", [slot, call = std::move(call)] {
      keychain::Answer a;
      try {
        a = call();
      } catch (const std::exception& e) {
        a = {keychain::Answer::Status::Error, {}, e.what()};
      } catch (...) {
        a = {keychain::Answer::Status::Error, {}, "unknown failure"};
      }
      {
        std::lock_guard g(slot->m);
        slot->answer = std::move(a);
      }
      slot->cv.notify_one();
    });
  } catch (const std::system_error&) {
    return {Guarded::Outcome::NotStarted, {}};
  }
  std::unique_lock l(slot->m);
  if (!slot->cv.wait_for(l, kKeychainLimit, [&] { return slot->answer.has_value(); }))
    return {Guarded::Outcome::NoAnswer, {}};
  return {Guarded::Outcome::Answered, std::move(*slot->answer)};
}

Guarded from_store(std::string_view name) {
  return guarded([name = std::string(name)] { return keychain::find(platform::product_id, name); });
}

Guarded into_store(std::string_view name, std::string_view value) {
  return guarded([name = std::string(name), value = std::string(value)] {
    return keychain::put(platform::product_id, name, value);
  });
}

// ---- the file ---------------------------------------------------------------

// The file's entries; std::nullopt when it does not exist. Throws when it
// exists but cannot be read as UTF-8 text.
std::optional<detail::Entries> read_env(const fs::path& path) {
  auto text = files::read_if_exists(path);
  if (!text) return std::nullopt;
  if (!common::unicode::valid(*text)) throw Error(fmt::format("файл {} не в кодировке UTF-8", path.string()));
  return detail::parse(*text);
}

void write_env(const fs::path& path, const detail::Entries& entries) {
  // write_atomic keeps an existing file's mode; the file must end up 0600
  // whatever it had (a failure to change the mode is not fatal).
  ::chmod(path.c_str(), 0600);
  files::write_atomic(path, detail::render(entries), 0600);
}

files::Lock lock_env(const fs::path& path) { return files::Lock(fs::path(path) += ".lock"); }

void write_fallback(const fs::path& state, std::string_view name, std::string_view value) {
  fs::path path = env_file(state);
  if (!detail::carried(name, value))
    throw Error(
        fmt::format("секрет {} не записать в файл {}: в его строке нельзя хранить перевод строки, \"=\" в имени, "
                    "\"#\" или пробелы в начале имени, пробелы в конце имени и одинарные кавычки по краям значения",
                    name, path.string()));
  // The state folder: where secrets lie, nobody else may look.
  files::ensure_private_dir(path.parent_path());
  auto lock = lock_env(path);
  detail::Entries entries = read_env(path).value_or(detail::Entries{});
  entries[std::string(name)] = std::string(value);
  write_env(path, entries);
}

void report_hang(std::string_view what, const fs::path& path) {
  store_hangs.store(true);
  common::out::err("системное хранилище ключей не отвечает — {} {}", what, path.string());
}

}  // namespace

// ---- the line format --------------------------------------------------------

namespace detail {

std::optional<std::pair<std::string, std::string>> parse_env(std::string_view line) {
  using common::unicode::trim;
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(line.substr(0, eq));
  std::string_view value = strip(strip(trim(line.substr(eq + 1)), '"'), '\'');
  return std::pair{std::string(name), std::string(value)};
}

Entries parse(std::string_view text) {
  text = files::skip_bom(text);
  Entries out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto kv = parse_env(line)) out[std::move(kv->first)] = std::move(kv->second);
  }
  return out;
}

std::string render(const Entries& entries) {
  std::string out;
  for (const auto& [name, value] : entries) {
    out += name;
    out += '=';
    // A value that reading would change (blanks or double quotes at its ends)
    // goes between single quotes, which reading strips last; every value that
    // reading can produce survives a rewrite that way.
    auto back = parse_env(fmt::format("{}={}", name, value));
    bool verbatim = back && back->second == value;
    if (!verbatim) out += '\'';
    out += value;
    if (!verbatim) out += '\'';
    out += '\n';
  }
  return out;
}

bool carried(std::string_view name, std::string_view value) {
  Entries one{{std::string(name), std::string(value)}};
  return parse(render(one)) == one;
}

void reset_store_hangs() { store_hangs.store(false); }

}  // namespace detail

// ---- the store --------------------------------------------------------------

std::span<const Known> known_table() { return kKnown; }

std::optional<Known> known(std::string_view name) {
  for (const Known& k : kKnown)
    if (k.name == name) return k;
  return std::nullopt;
}

Lookup lookup(const fs::path& state, std::string_view name) {
  fs::path path = env_file(state);
  // Why the Keychain could not say whether it holds the name; a miss in the
  // file is then no proof of absence.
  std::string trouble;
  if (store_hangs.load()) {
    trouble = "системное хранилище ключей не отвечает";
  } else {
    Guarded g = from_store(name);
    switch (g.outcome) {
      case Guarded::Outcome::Answered:
        if (g.answer.ok()) return {Lookup::Kind::Found, std::move(g.answer.value), {}};
        if (!g.answer.not_found()) trouble = fmt::format("системное хранилище ключей: {}", g.answer.error);
        break;
      case Guarded::Outcome::NoAnswer:
        report_hang("дальше читаю только файл", path);
        trouble = "системное хранилище ключей не отвечает";
        break;
      case Guarded::Outcome::NotStarted: trouble = "не удалось запустить поток для системного хранилища ключей"; break;
    }
  }
  std::optional<detail::Entries> entries;
  try {
    entries = read_env(path);
  } catch (const std::exception& e) {
    return {Lookup::Kind::Failed, {}, trouble.empty() ? e.what() : fmt::format("{}; {}", trouble, e.what())};
  }
  if (entries) {
    if (auto it = entries->find(std::string(name)); it != entries->end())
      return {Lookup::Kind::Found, std::move(it->second), {}};
  }
  if (!trouble.empty()) return {Lookup::Kind::Failed, {}, std::move(trouble)};
  return {Lookup::Kind::Absent, {}, {}};
}

std::optional<std::string> get(const fs::path& state, std::string_view name) {
  Lookup l = lookup(state, name);
  if (l.kind == Lookup::Kind::Found) return std::move(l.value);
  return std::nullopt;
}

void set(const fs::path& state, std::string_view name, std::string_view value) {
  if (!store_hangs.load()) {
    Guarded g = into_store(name, value);
    if (g.outcome == Guarded::Outcome::Answered && g.answer.ok()) return;
    if (g.outcome == Guarded::Outcome::NoAnswer) report_hang("пишу в файл", env_file(state));
  }
  write_fallback(state, name, value);
}

void remove(const fs::path& state, std::string_view name) {
  // The Keychain is asked even when get and set have stopped asking it: a
  // secret left there would come back in the next process.
  Guarded g = guarded([name = std::string(name)] { return keychain::erase(platform::product_id, name); });
  std::optional<std::string> trouble;
  switch (g.outcome) {
    case Guarded::Outcome::Answered:
      if (!g.answer.ok() && !g.answer.not_found())
        trouble = fmt::format("системное хранилище ключей не удалило {}: {}", name, g.answer.error);
      break;
    case Guarded::Outcome::NoAnswer:
      trouble = fmt::format("системное хранилище ключей не ответило, {} может в нём остаться", name);
      break;
    case Guarded::Outcome::NotStarted:
      trouble = fmt::format("не удалось запустить поток для системного хранилища ключей, {} может в нём остаться",
                            name);
      break;
  }

  fs::path path = env_file(state);
  if (std::error_code ec; fs::exists(path, ec) || ec) {
    auto lock = lock_env(path);
    if (auto entries = read_env(path); entries && entries->erase(std::string(name)) > 0) write_env(path, *entries);
  }
  if (trouble) throw Error(*trouble);
}

}  // namespace dedivu_duze::secrets
