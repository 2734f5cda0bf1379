// Dashboard pages and the showcase, in the state folder `state` that every
// call is given.
//
// The agent writes small self-contained HTML pages; each is one file
// "<file name>.html" in the state folder's "дашборды", its name being the file
// name and its time the file's modification time. The showcase, "витрина.json"
// in the state folder, is the ordered choice of pages the app lays out on a
// screen of their own: {"pages": [...], "at": seconds}, pretty-printed.
//
// Pages and the showcase are replaced atomically, so the app (through the
// daemon's snapshots and work items) never reads half a file. Nothing is kept
// in memory; several processes may work on the files at once without a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/work.hpp"

namespace dedivu_duze::dashboards {

namespace fs = std::filesystem;

// A refusal of these operations; its message is the text shown to the person.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file name (without ".html") for a page name: Unicode letters and digits,
// space, "-" and "_" stay, every other character becomes "_", then spaces are
// trimmed from both ends. Empty when nothing is left.
std::string file_name(std::string_view name);

// "дашборды" in the state folder.
fs::path folder(const fs::path& state);
// The page's file; throws Error "пустое имя страницы".
fs::path path_of(const fs::path& state, std::string_view name);
// Writes the page, replacing one of the same file name; the state folder is
// made 0700, or made so when it was wider. Throws Error
// ("пустая страница", "пустое имя страницы") or the file system's error.
void save(const fs::path& state, std::string_view name, std::string_view html);
// The page's HTML; throws Error "страница не читается: ...".
std::string html(const fs::path& state, std::string_view name);
// Removes the page; a missing page counts as removed. Throws Error.
void forget(const fs::path& state, std::string_view name);

struct Page {
  std::string name;           // the file name without ".html"
  std::uint64_t changed = 0;  // modification time, seconds since the epoch
  std::uint64_t bytes = 0;
  bool operator==(const Page&) const = default;
};
common::json::Json to_json(const Page& p);
common::json::Json to_json(const std::vector<Page>& pages);
// Every page, newest first; pages of the same second keep the listing order.
// Never fails: an unreadable folder has no pages.
std::vector<Page> all(const fs::path& state);

struct Showcase {
  std::vector<std::string> pages;  // left to right
  std::uint64_t at = 0;            // when it was set, seconds since the epoch
  bool operator==(const Showcase&) const = default;
};
common::json::Json to_json(const Showcase& s);
// "витрина.json" in the state folder.
fs::path showcase_path(const fs::path& state);
// Puts these pages (named exactly as `all` lists them) on the showcase. Throws
// Error "нет таких страниц: ..." and then leaves the old showcase as it was.
Showcase show(const fs::path& state, const std::vector<std::string>& names,
              const common::Clock& clock = common::Clock::system());
// The stored showcase; std::nullopt when missing or not readable.
std::optional<Showcase> showcase(const fs::path& state);

// The `dashboard` subcommands: each prints its lines on success and throws on
// failure, printing nothing of its own.
void save_command(const fs::path& state, std::string_view name, const std::string& file);
void list_command(const fs::path& state);
void remove_command(const fs::path& state, std::string_view name);
void show_command(const fs::path& state, const std::vector<std::string>& names);

// Answers of the app's work items, from the item's payload {"name": text}.
// Reading answers the HTML, or "<!-- {error} -->"; forgetting answers
// "страница «{name}» убрана" or the error's message.
std::string read_answer(const fs::path& state, const common::json::Json& payload);
std::string forget_answer(const fs::path& state, const common::json::Json& payload);

// The work kinds of the dashboards: "dashboard.read" and "dashboard.forget".
common::work::Kinds work_kinds(fs::path state);

}  // namespace dedivu_duze::dashboards
