/*
 * Keeps the scheduled jobs in "jobs.json" inside the state folder. parse reads the JSON through
 * json::Record into a Jobs; to_file writes it back with keys in declared order, and to_json builds
 * a key-sorted array for snapshots. load returns the four suggested jobs when the file is absent.
 * load_or_suggested also falls back when the file is unreadable, but remembers its path and reason
 * so the next save sets that file aside instead of writing over it. due chooses enabled jobs from
 * their schedule and the time of their last Ok or Failed run; mark records a run and toggle
 * switches a job on or off.
 */
#include "dedivu_duze/chores/jobs.hpp"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/local_time.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace dedivu_duze::jobs {

namespace json = common::json;
namespace files = common::files;
using Clock = std::chrono::system_clock;

fs::path path(const fs::path& state) { return state / "jobs.json"; }

// If the clock reading cannot be placed in local time, a default LocalTime is returned.
LocalTime local_time(Clock::time_point now) {
  const auto local = common::local_time::reading(Clock::to_time_t(now));
  if (!local) return {};
  return {local->hour, local->minute};
}

namespace {

// A daily job is due again only after more than six hours (21600 s) since its last run, so it
// fires once in its five-minute window.
constexpr std::uint64_t kDailyGapS = 21'600;

// "kind" is looked up first to give an explicit missing-field message. The no-op required("kind")
// marks it as read for the Record. Tag index 0 reads hour and minute; any other index reads hours.
Schedule read_schedule(const json::Value& v) {
  if (!v.is_object()) json::invalid_type(v, "internally tagged enum Schedule");
  const json::Value* kind = v.find("kind");
  if (!kind) json::fail("missing field `kind`", v.end);
  Schedule out;
  json::Record r(v, "internally tagged enum Schedule");
  r.required("kind", [](const json::Value&) {});
  if (json::tag(*kind, {"daily", "every-hours"}) == 0) {
    Daily d;
    r.required("hour", [&](const json::Value& x) {
       d.hour = json::as_u32(x);
     }).required("minute", [&](const json::Value& x) { d.minute = json::as_u32(x); });
    r.finish();
    out = d;
  } else {
    EveryHours e;
    r.required("hours", [&](const json::Value& x) { e.hours = json::as_u32(x); });
    r.finish();
    out = e;
  }
  return out;
}

LastRun read_last(const json::Value& v) {
  if (!v.is_object()) json::invalid_type(v, "internally tagged enum LastRun");
  const json::Value* state = v.find("state");
  if (!state) json::fail("missing field `state`", v.end);
  json::Record r(v, "internally tagged enum LastRun");
  r.required("state", [](const json::Value&) {});
  // Index 0 ("never") takes no further fields, 1 ("ok") reads at, took_s and said, and the rest
  // ("failed") read at and error.
  switch (json::tag(*state, {"never", "ok", "failed"})) {
    case 0: r.finish(); return Never{};
    case 1: {
      Ok ok;
      r.required("at", [&](const json::Value& x) { ok.at = json::as_u64(x); })
          .required("took_s", [&](const json::Value& x) { ok.took_s = json::as_u64(x); })
          .required("said", [&](const json::Value& x) { ok.said = json::as_string(x); });
      r.finish();
      return ok;
    }
    default: {
      Failed f;
      r.required("at", [&](const json::Value& x) {
         f.at = json::as_u64(x);
       }).required("error", [&](const json::Value& x) { f.error = json::as_string(x); });
      r.finish();
      return f;
    }
  }
}

// id, name, prompt, schedule and enabled must be present. context, action, strong, world and last
// keep Job's defaults when absent.
Job read_job(const json::Value& v) {
  Job j;
  json::Record(v, "struct Job")
      .required("id", [&](const json::Value& x) { j.id = json::as_string(x); })
      .required("name", [&](const json::Value& x) { j.name = json::as_string(x); })
      .required("prompt", [&](const json::Value& x) { j.prompt = json::as_string(x); })
      .required("schedule", [&](const json::Value& x) { j.schedule = read_schedule(x); })
      .optional("context",
                [&](const json::Value& x) {
                  // Each context entry is tag index 0 for calendar; any other index becomes mail.
                  j.context = json::as_list<Context>(x, [](const json::Value& c) {
                    return json::tag(c, {"calendar", "mail"}) == 0 ? Context::Calendar : Context::Mail;
                  });
                })
      .optional("action",
                [&](const json::Value& x) {
                  // An explicit null clears the field, matching the nulls that job_json writes for
                  // an absent action or world.
                  if (x.is_null()) return j.action.reset();
                  j.action = json::tag(x, {"video", "calendar"}) == 0 ? Action::Video : Action::Calendar;
                })
      .optional("strong", [&](const json::Value& x) { j.strong = json::as_bool(x); })
      .optional("world",
                [&](const json::Value& x) {
                  if (x.is_null()) return j.world.reset();
                  j.world = json::as_string(x);
                })
      .required("enabled", [&](const json::Value& x) { j.enabled = json::as_bool(x); })
      .optional("last", [&](const json::Value& x) { j.last = read_last(x); })
      .finish();
  return j;
}

// The same object for the file (declared order) and the snapshot (sorted).
template <class J>
J job_json(const Job& job) {
  J schedule = J::object();
  if (const auto* d = std::get_if<Daily>(&job.schedule)) {
    schedule["kind"] = "daily";
    schedule["hour"] = d->hour;
    schedule["minute"] = d->minute;
  } else {
    schedule["kind"] = "every-hours";
    schedule["hours"] = std::get<EveryHours>(job.schedule).hours;
  }
  J context = J::array();
  for (Context c : job.context) context.push_back(c == Context::Calendar ? "calendar" : "mail");
  // "last" is always written with a "state", "never" included, so read_last always finds its tag.
  J last = J::object();
  if (const auto* ok = std::get_if<Ok>(&job.last)) {
    last["state"] = "ok";
    last["at"] = ok->at;
    last["took_s"] = ok->took_s;
    last["said"] = ok->said;
  } else if (const auto* f = std::get_if<Failed>(&job.last)) {
    last["state"] = "failed";
    last["at"] = f->at;
    last["error"] = f->error;
  } else {
    last["state"] = "never";
  }
  J o = J::object();
  o["id"] = job.id;
  o["name"] = job.name;
  o["prompt"] = job.prompt;
  o["schedule"] = std::move(schedule);
  o["context"] = std::move(context);
  o["action"] = job.action ? J(*job.action == Action::Video ? "video" : "calendar") : J(nullptr);
  o["strong"] = job.strong;
  o["world"] = job.world ? J(*job.world) : J(nullptr);
  o["enabled"] = job.enabled;
  o["last"] = std::move(last);
  return o;
}

// A clock before the epoch clamps to 0, so the unsigned arithmetic in due() cannot wrap.
std::uint64_t seconds_since_epoch(Clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

Jobs parse(std::string_view text) {
  // A leading byte order mark is skipped. A document without "jobs" gives an empty list, not the
  // suggested jobs.
  json::Value doc = json::parse(files::skip_bom(text));
  Jobs out;
  json::Record(doc, "struct Jobs")
      .optional("jobs", [&](const json::Value& x) { out.jobs = json::as_list<Job>(x, read_job); })
      .finish();
  return out;
}

// Read failures, invalid UTF-8 and JSON errors all become Error, the last two prefixed with the
// displayed path. Only a missing file (nullopt) gives the suggested jobs, and nothing is written.
Jobs Jobs::load(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = files::read_if_exists(path);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!text) return suggested();
  if (!common::unicode::valid(*text))
    throw Error(fmt::format("{}: stream did not contain valid UTF-8", files::display(path)));
  try {
    return parse(*text);
  } catch (const json::Error& e) {
    throw Error(fmt::format("{}: {}", files::display(path), e.what()));
  }
}

Jobs Jobs::load_or_suggested(const fs::path& path) {
  try {
    return load(path);
  } catch (const Error& e) {
    Jobs out = suggested();
    // The remembered path and reason are checked by save() before it writes.
    out.unreadable_ = path;
    out.unreadable_reason_ = e.what();
    return out;
  }
}

// The four defaults leave enabled and last at Job's defaults. night-video is the only one with
// strong set.
Jobs Jobs::suggested() {
  auto job = [](std::string id, std::string name, std::string prompt, Schedule schedule, std::vector<Context> context,
                std::optional<Action> action, bool strong) {
    Job j;
    j.id = std::move(id);
    j.name = std::move(name);
    j.prompt = std::move(prompt);
    j.schedule = schedule;
    j.context = std::move(context);
    j.action = action;
    j.strong = strong;
    return j;
  };
  Jobs out;
  out.jobs.push_back(job("morning-brief", "Утренняя сводка",
                         "Собери короткую сводку на день по фактам ниже: что сегодня в "
                         "календаре, какие письма требуют ответа, на чём стоит сосредоточиться.",
                         Daily{8, 30}, {Context::Calendar, Context::Mail}, std::nullopt, false));
  out.jobs.push_back(job("night-video", "Ночная сборка роликов", "Придумай короткий ролик для соцсетей на завтра.",
                         Daily{3, 0}, {}, Action::Video, true));
  out.jobs.push_back(job("calendar-keeper", "Секретарь календаря",
                         "Посмотри письма и календарь ниже. Если из писем следует, что встречу "
                         "надо назначить или перенести, верни изменения. Ничего не следует — "
                         "верни пустой список.",
                         EveryHours{6}, {Context::Calendar, Context::Mail}, Action::Calendar, false));
  out.jobs.push_back(job("inbox-sweep", "Разбор входящих",
                         "Разбери письма ниже: какие требуют ответа, а какие подождут. К "
                         "требующим — набросок ответа в две строки.",
                         EveryHours{4}, {Context::Mail}, std::nullopt, false));
  return out;
}

std::string Jobs::to_file() const {
  json::OrderedJson list = json::OrderedJson::array();
  for (const Job& j : jobs) list.push_back(job_json<json::OrderedJson>(j));
  json::OrderedJson doc = json::OrderedJson::object();
  doc["jobs"] = std::move(list);
  // The result always has a "jobs" key holding an array, even when it is empty.
  return json::pretty(doc);
}

json::Json Jobs::to_json() const {
  json::Json list = json::Json::array();
  for (const Job& j : jobs) list.push_back(job_json<json::Json>(j));
  // This is a bare array, unlike the file's {"jobs": [...]} object.
  return list;
}

void Jobs::save(const fs::path& path) {
  // Setting aside happens only when saving to the same path that failed to load. Saving elsewhere
  // skips it but keeps the mark.
  if (unreadable_ && *unreadable_ == path) {
    // Never write over a file that could not be read: keep it beside the new one.
    std::error_code ec;
    if (fs::exists(path, ec)) {
      // A failure throws and nothing is written over the file.
      fs::path aside = files::set_aside(path, static_cast<std::int64_t>(seconds_since_epoch(Clock::now())));
      common::out::line("задачи: файл не читался ({}) — отложен как {}", unreadable_reason_, files::display(aside));
    }
    // Cleared whether or not the file still existed, so later saves write normally.
    unreadable_.reset();
  }
  files::write_private(path, to_file());
}

// hour and minute are the caller's local clock reading; now is used only for the time since the
// last run. A job that never ran has last_at 0, so elapsed equals now. A last run stamped in the
// future counts as 0 s ago.
std::vector<const Job*> Jobs::due(Clock::time_point now, unsigned hour, unsigned minute) const {
  const std::uint64_t now_s = seconds_since_epoch(now);
  std::vector<const Job*> out;
  for (const Job& job : jobs) {
    if (!job.enabled) continue;
    std::uint64_t last_at = 0;
    if (const auto* ok = std::get_if<Ok>(&job.last)) last_at = ok->at;
    if (const auto* f = std::get_if<Failed>(&job.last)) last_at = f->at;
    const std::uint64_t elapsed = last_at > now_s ? 0 : now_s - last_at;
    bool is_due = false;
    if (const auto* every = std::get_if<EveryHours>(&job.schedule)) {
      // For example, hours 6 needs 21600 s: a last run at 1000 makes the job due from now 22600.
      // With hours 0 the job is due on every call.
      is_due = elapsed >= std::uint64_t{every->hours} * 3600;
    } else {
      const auto& d = std::get<Daily>(job.schedule);
      // 64-bit sum: a minute near the top of u32 must not wrap into the window.
      is_due = d.hour == hour && d.minute <= minute && std::uint64_t{minute} < std::uint64_t{d.minute} + 5 &&
               elapsed > kDailyGapS;
    }
    if (is_due) out.push_back(&job);
  }
  return out;
}

// Returns the first match. The pointer refers into jobs and is only valid until that vector
// changes.
const Job* Jobs::get(std::string_view id) const {
  for (const Job& j : jobs)
    if (j.id == id) return &j;
  return nullptr;
}

// An unknown id is silently ignored; only the first job with that id is updated.
void Jobs::mark(std::string_view id, LastRun last) {
  for (Job& j : jobs)
    if (j.id == id) {
      j.last = std::move(last);
      return;
    }
}

// Returns false when no job has the id, leaving the list unchanged.
bool Jobs::toggle(std::string_view id, bool on) {
  for (Job& j : jobs)
    if (j.id == id) {
      j.enabled = on;
      return true;
    }
  return false;
}

}  // namespace dedivu_duze::jobs
