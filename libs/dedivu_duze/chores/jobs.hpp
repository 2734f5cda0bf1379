// The scheduled jobs: a short list of prompts for the agent, each with a
// schedule, the fact sources to gather first, what to do with the answer and
// the record of its last run.
//
// The list lives in "jobs.json" in the state folder:
//   {"jobs": [{"id", "name", "prompt", "schedule", "context", "action",
//              "strong", "world", "enabled", "last"}, ...]}
// written pretty with all ten keys of every job in that order. "schedule" is
// {"kind": "daily", "hour", "minute"} or {"kind": "every-hours", "hours"};
// "last" is {"state": "never"}, {"state": "ok", "at", "took_s", "said"} or
// {"state": "failed", "at", "error"}. Unknown keys are ignored, a key given
// twice or a missing required key makes the whole file unreadable.
//
// A `Jobs` value is plain data: the daemon keeps one behind its own mutex and
// every caller holds that lock around these calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace dedivu_duze::jobs {

namespace fs = std::filesystem;

struct Daily {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  bool operator==(const Daily&) const = default;
};
struct EveryHours {
  std::uint32_t hours = 0;
  bool operator==(const EveryHours&) const = default;
};
using Schedule = std::variant<Daily, EveryHours>;

enum class Context { Calendar, Mail };
enum class Action { Video, Calendar };

struct Never {
  bool operator==(const Never&) const = default;
};
struct Ok {
  std::uint64_t at = 0;  // when the run finished, seconds since the epoch
  std::uint64_t took_s = 0;
  std::string said;  // at most the first 400 characters of the result
  bool operator==(const Ok&) const = default;
};
struct Failed {
  std::uint64_t at = 0;
  std::string error;
  bool operator==(const Failed&) const = default;
};
using LastRun = std::variant<Never, Ok, Failed>;

struct Job {
  std::string id;
  std::string name;
  std::string prompt;
  Schedule schedule;
  std::vector<Context> context;
  std::optional<Action> action;
  bool strong = false;
  std::optional<std::string> world;
  bool enabled = false;
  LastRun last;
  bool operator==(const Job&) const = default;
};

// Why the file could not be read; what() names the fault.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// state/"jobs.json"; nothing is created.
fs::path path(const fs::path& state);

// Local wall-clock hour and minute of `now` in the process's time zone (TZ,
// else the system zone, else UTC).
struct LocalTime {
  unsigned hour = 0;
  unsigned minute = 0;
};
LocalTime local_time(std::chrono::system_clock::time_point now);

class Jobs {
 public:
  std::vector<Job> jobs;

  // A missing file gives the suggested jobs and writes nothing; any other read
  // fault, text that is not UTF-8, or a parse or type fault throws Error.
  static Jobs load(const fs::path& path);
  // `load`, or the suggested jobs when the file exists but cannot be read.
  // Such a file is remembered: the first `save` to the same path moves it
  // aside (to "<name>.unreadable-<unix seconds>") with a printed warning
  // instead of writing over it.
  static Jobs load_or_suggested(const fs::path& path);
  // The four starter jobs, all disabled and never run.
  static Jobs suggested();

  // Replaces the file atomically, creating its folder. Throws on failure.
  void save(const fs::path& path);

  // The due jobs in store order (rule in jobs.cpp).
  std::vector<const Job*> due(std::chrono::system_clock::time_point now, unsigned hour, unsigned minute) const;
  const Job* get(std::string_view id) const;
  // Replaces `last` of the first job with this id; an unknown id changes nothing.
  void mark(std::string_view id, LastRun last);
  // Sets `enabled` of the first job with this id; false when there is none.
  bool toggle(std::string_view id, bool on);

  // The jobs as the "jobs" snapshot: an array of job objects (keys sorted).
  common::json::Json to_json() const;
  // The file's text.
  std::string to_file() const;

 private:
  // The load fault of a file that was found unreadable, until it is set aside.
  std::optional<fs::path> unreadable_;
  std::string unreadable_reason_;
};

// Reads a jobs file's text; throws common::json::Error or Error.
Jobs parse(std::string_view text);

}  // namespace dedivu_duze::jobs
