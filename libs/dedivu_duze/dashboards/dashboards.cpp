/*
 * Keeps dashboard pages as HTML files in the state folder and a showcase list beside them, reading
 * the disk afresh on every call. Each page name passes through file_name and path_of before a file
 * is touched, so save, html and forget reach the same file for any names that map alike. all lists
 * the folder, and show checks the requested names against that listing before it writes the
 * showcase atomically; showcase reads it back. The command functions print only after success,
 * while read_answer and forget_answer turn failures into text that work_kinds serves as work
 * items.
 */
#include "dedivu_duze/dashboards/dashboards.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"

namespace dedivu_duze::dashboards {

namespace json = common::json;
namespace unicode = common::unicode;

namespace {

// The system's text for an I/O failure, without the path that common::files adds.
std::string system_message(const std::exception& e) {
  // common::files puts the path in its messages; a system_error's code message drops it, so
  // callers can add their own context once.
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
  return e.what();
}

// The whole file as UTF-8 text; throws with the system's message alone.
std::string read_text(const fs::path& file) {
  std::string bytes;
  try {
    // Read failures are turned into plain runtime_errors here, and the UTF-8 check below throws
    // the same type, so callers can wrap both in one catch.
    bytes = common::files::read(file);
  } catch (const std::exception& e) {
    throw std::runtime_error(system_message(e));
  }
  if (!common::unicode::valid(bytes)) throw std::runtime_error("текст не в UTF-8");
  return bytes;
}

// A payload that is not an object, has no "name", or has a non-string "name" gives an empty name,
// which path_of then refuses as an empty page name.
std::string name_of(const json::Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("name");
    if (it != payload.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::uint64_t seconds_since_epoch(const common::Clock& clock) {
  // A clock before the epoch gives a negative count, which is clamped to 0 rather than wrapped
  // into a huge unsigned value.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    // An invalid byte still has a length to skip, so it becomes one "_": "a\xFF" "b" gives "a_b".
    // A multi-byte character such as an emoji also yields one "_" for all its bytes.
    auto d = unicode::decode(name);
    if (d.valid && (d.code == ' ' || d.code == '-' || d.code == '_' || unicode::alphanumeric(d.code)))
      out.append(name.substr(0, d.length));
    else out.push_back('_');
    name.remove_prefix(d.length);
  }
  // Only the space can be white space after the mapping above.
  auto first = out.find_first_not_of(' ');
  // Only spaces were left, or the input was empty, so there is no name; path_of turns this into an
  // error.
  if (first == std::string::npos) return {};
  // first is not npos here, so find_last_not_of finds a character too: "  Итоги Q3  " has first 2
  // and last 9, giving the 8 characters "Итоги Q3".
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

fs::path folder(const fs::path& state) { return state / "дашборды"; }

fs::path path_of(const fs::path& state, std::string_view name) {
  auto file = file_name(name);
  if (file.empty()) throw Error("пустое имя страницы");
  return folder(state) / (file + ".html");
}

void save(const fs::path& state, std::string_view name, std::string_view html) {
  // The page is checked before the name, so an empty page with an empty name reports the empty
  // page.
  if (unicode::trim(html).empty()) throw Error("пустая страница");
  auto file = path_of(state, name);
  // The first page may be what makes the state folder: private, as every
  // command that makes it leaves it.
  common::files::ensure_private_dir(state);
  // The state folder is made private before the pages folder inside it, so the pages folder is
  // never created under a wider parent.
  common::files::ensure_dir(folder(state));
  common::files::write_atomic(file, html, 0644);
}

std::string html(const fs::path& state, std::string_view name) {
  auto file = path_of(state, name);
  try {
    return read_text(file);
  } catch (const std::exception& e) {
    throw Error(fmt::format("страница не читается: {}", e.what()));
  }
}

void forget(const fs::path& state, std::string_view name) {
  auto file = path_of(state, name);
  // ENOENT is ignored, so removing twice succeeds. Any other failure, such as a folder with the
  // page's file name, reports the system's text.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    throw Error(fmt::format("страница не убралась: {}", std::strerror(errno)));
}

json::Json to_json(const Page& p) { return json::Json{{"name", p.name}, {"changed", p.changed}, {"bytes", p.bytes}}; }

json::Json to_json(const std::vector<Page>& pages) {
  auto j = json::Json::array();
  for (const auto& p : pages) j.push_back(to_json(p));
  return j;
}

std::vector<Page> all(const fs::path& state) {
  std::vector<Page> pages;
  auto dir_path = folder(state);
  DIR* dir = ::opendir(dir_path.c_str());
  // A missing or unreadable folder gives an empty list rather than an error.
  if (!dir) return pages;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view file = entry->d_name;
    if (file == "." || file == "..") continue;
    // "<name>.html" with a name that is not empty; the ending is case-sensitive.
    auto dot = file.rfind('.');
    // dot == 0 rejects ".html", which would have an empty name; "a.b.html" is kept with the name
    // "a.b". "x.HTML" and "x.htm" are skipped.
    if (dot == std::string_view::npos || dot == 0 || file.substr(dot + 1) != "html") continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW stats a link itself. Any entry with the right ending is listed, a folder
    // included, and an entry that vanished since readdir is skipped.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Names are the raw file names made valid UTF-8, so they may differ from the names the pages
    // were saved under.
    pages.push_back(Page{unicode::lossy(file.substr(0, dot)),
                         st.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtime),
                         static_cast<std::uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  // stable_sort keeps readdir's order among pages changed in the same second.
  std::stable_sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.changed > b.changed; });
  return pages;
}

json::Json to_json(const Showcase& s) { return json::Json{{"pages", s.pages}, {"at", s.at}}; }

fs::path showcase_path(const fs::path& state) { return state / "витрина.json"; }

Showcase show(const fs::path& state, const std::vector<std::string>& names, const common::Clock& clock) {
  auto pages = all(state);
  std::vector<std::string> unknown;
  for (const auto& n : names)
    if (std::none_of(pages.begin(), pages.end(), [&](const Page& p) { return p.name == n; })) unknown.push_back(n);
  // Throwing before the write leaves the old showcase file untouched.
  if (!unknown.empty()) throw Error(fmt::format("нет таких страниц: {}", fmt::join(unknown, ", ")));

  Showcase s{names, seconds_since_epoch(clock)};
  // OrderedJson keeps "pages" before "at" in the file, unlike to_json, whose keys come out sorted.
  json::OrderedJson j;
  j["pages"] = s.pages;
  j["at"] = s.at;
  common::files::write_atomic(showcase_path(state), json::pretty(j), 0644);
  return s;
}

std::optional<Showcase> showcase(const fs::path& state) {
  // Every failure, whether reading, parsing, a missing key or a wrong type, yields nullopt, so a
  // damaged file looks the same as no file.
  try {
    auto text = common::files::read_if_exists(showcase_path(state));
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    Showcase s;
    json::Record(v, "struct Showcase")
        .required("pages",
                  [&](const json::Value& x) {
                    s.pages = json::as_list<std::string>(x, [](const json::Value& i) { return json::as_string(i); });
                  })
        .required("at", [&](const json::Value& x) { s.at = json::as_u64(x); })
        .finish();
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_command(const fs::path& state, std::string_view name, const std::string& file) {
  std::string text;
  try {
    text = read_text(file);
  } catch (const std::exception& e) {
    throw Error(fmt::format("файл {} не читается: {}", file, e.what()));
  }
  // The page is only written after the source file has been read whole and checked to be UTF-8.
  save(state, name, text);
  common::out::line("страница «{}» на экране «Дашборды»", name);
}

void list_command(const fs::path& state) {
  auto pages = all(state);
  if (pages.empty()) {
    common::out::line("страниц пока нет");
    return;
  }
  // Sizes are floored to whole KiB: 1023 bytes print 0 and 5127 print 5. Names are padded to 24
  // characters but never cut.
  for (const auto& p : pages) common::out::line("{} {} КБ", unicode::pad_right(p.name, 24), p.bytes >> 10);
}

void remove_command(const fs::path& state, std::string_view name) {
  forget(state, name);
  common::out::line("страница «{}» убрана", name);
}

void show_command(const fs::path& state, const std::vector<std::string>& names) {
  show(state, names);
  common::out::line("вывожу на отдельный экран: {}. Если приложение закрыто, покажется при запуске",
                    fmt::join(names, ", "));
}

std::string read_answer(const fs::path& state, const json::Json& payload) {
  try {
    return html(state, name_of(payload));
  } catch (const std::exception& e) {
    // The failure becomes an HTML comment, so the item always answers text the app can show as a
    // page.
    return fmt::format("<!-- {} -->", e.what());
  }
}

std::string forget_answer(const fs::path& state, const json::Json& payload) {
  auto name = name_of(payload);
  try {
    forget(state, name);
    return fmt::format("страница «{}» убрана", name);
  } catch (const std::exception& e) {
    return e.what();
  }
}

common::work::Kinds work_kinds(fs::path state) {
  // state is moved into `in` once, and each answering closure keeps its own copy, so the handlers
  // do not depend on the caller's path.
  auto in = [state = std::move(state)](std::string (*answer)(const fs::path&, const json::Json&)) {
    return common::work::answering([state, answer](const json::Json& payload) { return answer(state, payload); });
  };
  return {
      {"dashboard.read", in(read_answer)},
      {"dashboard.forget", in(forget_answer)},
  };
}

}  // namespace dedivu_duze::dashboards
