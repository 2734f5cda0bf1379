// "meeting.remember": the meeting note in the agent's workspace.

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "ambrel_brain/cron.hpp"
#include "ambrel_brain/runtime.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/local_time.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/telegram/sender.hpp"
#include "telegram/owner.hpp"
#include "work/meeting.hpp"

namespace virezov {

namespace fs = std::filesystem;
using common::json::Json;

namespace {

// The characters no file name of the note may hold become "-"; NUL is among
// them, since a name holding it can never be written and the item would stay
// at the head of the queue for good.
std::string replace_unsafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
      case '\0': out += '-'; break;
      default: out += c;
    }
  }
  return out;
}

std::string text_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t started_at(const Json& payload) {
  if (!payload.is_object()) return 0;
  auto it = payload.find("started_at");
  if (it == payload.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// The local time of the moment as "2026-12-13 21-05"; nothing when it is no
// calendar date (a year beyond the range dates are kept in).
std::optional<std::string> local_minute(std::int64_t seconds) {
  constexpr long kLastYear = 262'143;
  const auto local = common::local_time::reading(seconds);
  if (!local || local->year > kLastYear || local->year < -kLastYear) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}", local->year, local->month, local->day, local->hour,
                     local->minute);
}

void tell_owner(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context,
                const std::string& heading, const std::string& summary) {
  std::string token;
  try {
    token = токен_хозяина(context.paths);
  } catch (const std::exception& e) {
    common::out::line("саммари некуда отправить: {}", e.what());
    return;
  }
  const dedivu_duze::people::Person* owner = nullptr;
  auto people = settings.who_can();
  for (const auto& person : people.list)
    if (person.allowed(dedivu_duze::people::Skill::Meetings)) {
      owner = &person;
      break;
    }
  if (!owner) {
    common::out::line("некому рассказать о встрече: в списке нет никого со встречами");
    return;
  }
  try {
    dedivu_duze::telegram::tell(owner_api(context), token, owner->id,
                                fmt::format("Разобрал встречу.\n\n{}\n\n{}", heading, summary));
    common::out::line("саммари ушло в телеграм");
  } catch (const std::exception& e) {
    common::out::line("саммари не ушло в телеграм: {}", e.what());
  }
}

}  // namespace

std::string безопасное_имя(std::string_view title) {
  std::string replaced = replace_unsafe(title);
  std::string_view rest = common::unicode::trim(replaced);
  std::size_t at = 0;
  for (int n = 0; n < 80 && at < rest.size(); ++n) at += common::unicode::decode(rest.substr(at)).length;
  return std::string(rest.substr(0, at));
}

bool remember(const dedivu_duze::config::Config& settings, const dedivu_duze::context::Context& context,
              const common::work::Task& item, const Answer& answer) {
  const dedivu_duze::context::Paths& paths = context.paths;
  const Json& payload = item.payload;
  std::string title(common::unicode::trim(text_of(payload, "title")));
  std::string summary = text_of(payload, "summary");
  std::string transcript = text_of(payload, "transcript");
  // The id stands in for a date that cannot be placed; it is the node's text,
  // so it passes the same character map as the title.
  std::string date = local_minute(started_at(payload)).value_or(replace_unsafe(item.id));

  fs::path folder = ambrel_brain::runtime::profile_dir(paths.home) / ambrel_brain::runtime::kMeetingsFolder;
  try {
    common::files::ensure_dir(folder);
  } catch (const std::exception& e) {
    common::out::line("каталог встреч не создался: {}", e.what());
    return false;
  }

  std::string heading = title.empty() ? fmt::format("Встреча {}", date) : fmt::format("{} ({})", title, date);
  // A name longer than a file name may be (a long id, or 80 characters that
  // take three or four bytes each) could never be written either: it is cut
  // between characters to fit, the title giving way first. The room left
  // keeps the writer's temporary sibling ("{name}.tmp{pid}-{n}") within the
  // limit too.
  constexpr std::size_t kNameMax = 255 - 32 - 3;  // without ".md"
  std::string name;
  if (title.empty()) {
    name = std::string(common::unicode::cut_bytes(date, kNameMax));
  } else {
    name = std::string(common::unicode::cut_bytes(date, kNameMax - 1)) + " ";
    name += common::unicode::cut_bytes(безопасное_имя(title), kNameMax - name.size());
  }
  name += ".md";
  fs::path note = folder / name;
  std::string content = fmt::format("# {}\n\n## Саммари\n\n{}\n\n## Расшифровка\n\n{}\n", heading, summary, transcript);
  try {
    common::files::write_atomic(note, content);
  } catch (const std::exception& e) {
    common::out::line("встреча не записалась: {}", e.what());
    return false;
  }
  std::string shown = common::files::display(note);
  common::out::line("встреча записана: {}", shown);

  ambrel_brain::cron::reindex(paths.runtime, ambrel_brain::runtime::kProfile);
  tell_owner(settings, context, heading, summary);
  answer(item.id, common::json::compact(Json{{"ok", shown}}));
  return true;
}

}  // namespace virezov
