#include "zizada_vazuvora/scenario/world.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/fal.hpp"
#include "zizada_vazuvora/scenario/world_folder.hpp"

namespace zizada_vazuvora::world {

namespace json = common::json;
namespace unicode = common::unicode;

Error Error::missing(std::string_view name) { return {Kind::Missing, fmt::format("мира «{}» нет", name)}; }
Error Error::io(std::string_view error) { return {Kind::Io, fmt::format("файловая система: {}", error)}; }
Error Error::broken(std::string_view message) {
  return {Kind::Broken, fmt::format("настройка мира не читается: {}", message)};
}

std::string slug(std::string_view name, std::string_view fallback) {
  std::string mapped;
  for (std::string_view rest = name; !rest.empty();) {
    auto d = unicode::decode(rest);
    rest.remove_prefix(d.length);
    char32_t c = d.code;
    if (c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'\\' ||
        c == U'|') {
      c = U'-';
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      c = U' ';
    }
    unicode::append(mapped, c);
  }
  // Trimmed until nothing changes: one pass would leave "." of ". . ." and
  // ".x" of ". .x", and "{root}/.." is the data folder itself.
  std::string_view s = mapped;
  for (std::size_t before = s.size() + 1; s.size() != before;) {
    before = s.size();
    s = unicode::trim(s);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    s = unicode::trim(s);
  }
  if (s.empty()) return std::string(fallback);
  return unicode::head(s, 60);
}

std::string slug(std::string_view name) { return slug(name, "мир"); }

std::string slug(std::string_view name, std::string_view fallback, std::size_t longer_by) {
  std::string s = slug(name, fallback);
  const std::size_t room = longer_by < common::files::kNameMax ? common::files::kNameMax - longer_by : 1;
  if (s.size() > room) s = std::string(unicode::cut_bytes(s, room));
  return s;
}

std::string hero_slug(std::string_view hero) {
  return slug(hero, "мир", layout::лист_ссылка("").size() + common::files::kTemporarySuffixMax);
}

Settings settings_from_text(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) {
    Settings s;
    json::Fields("struct Settings")
        .required("name", [&](json::Reader& r) { s.name = r.string(); })
        .optional("about", [&](json::Reader& r) { s.about = r.string(); })
        .optional("style", [&](json::Reader& r) { s.style = script::read_style(r); })
        .read(r);
    return s;
  });
}

Event event_from_text(std::string_view line) {
  return json::read_document(line, [](json::Reader& r) {
    Event e;
    json::Fields("struct Event")
        .required("at", [&](json::Reader& r) { e.at = r.i64(); })
        .required("title", [&](json::Reader& r) { e.title = r.string(); })
        .required("what", [&](json::Reader& r) { e.what = r.string(); })
        .optional("who", [&](json::Reader& r) { r.list([&](json::Reader& r) { e.who.push_back(r.string()); }); })
        .read(r);
    return e;
  });
}

namespace {

// A file's text when it can be read and is UTF-8.
std::optional<std::string> text_of(const fs::path& path) {
  try {
    std::string bytes = common::files::read(path);
    if (!unicode::valid(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::system_error&) {
    return std::nullopt;  // a reader of a world passes over what it cannot read
  }
}

[[noreturn]] void throw_io(int err, const fs::path& path, std::string_view what) {
  throw Error::io(fmt::format("{} {}: {}", what, common::files::display(path), std::system_category().message(err)));
}

// Runs `fn`, turning a failure of the file helpers into Io.
template <class F>
auto io_step(F&& fn) {
  try {
    return fn();
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
}

// People edit a world's files too: a new one is made 0666 less the umask.
void replace(const fs::path& path, std::string_view bytes) {
  io_step([&] { common::files::write_shared(path, bytes); });
}

// The world folder's lock, held for one read-modify-write of its files.
common::files::Lock lock_world(const fs::path& dir) {
  return io_step([&] { return common::files::Lock::folder(dir); });
}

// Names and extensions are compared with only the ASCII capitals folded.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

World read_world(fs::path dir, const fs::path& file) {
  std::string bytes = io_step([&] { return common::files::read(file); });
  if (!unicode::valid(bytes)) throw Error::broken("в файле не UTF-8");
  try {
    return {std::move(dir), settings_from_text(bytes)};
  } catch (const json::Error& e) {
    throw Error::broken(e.what());
  }
}

std::optional<std::string> url_of(const Pictures& p) {
  if (auto link = text_of(p.link)) {
    std::string_view url = unicode::trim(*link);
    std::error_code ec;
    if (!url.empty() && fs::is_regular_file(p.image, ec)) return std::string(url);
  }
  std::string bytes;
  try {
    bytes = common::files::read(p.image);
  } catch (const std::system_error&) {
    return std::nullopt;  // no picture to refer to
  }
  if (bytes.empty()) return std::nullopt;
  return dedivu_duze::fal::data_uri(bytes, World::mime_of(p.image));
}

}  // namespace

std::string settings_text(const Settings& settings) {
  json::OrderedJson j = json::OrderedJson::object();
  j["name"] = settings.name;
  j["about"] = settings.about;
  j["style"] = script::to_json(settings.style);
  return json::pretty(j);
}

std::string event_text(const Event& event) {
  json::OrderedJson j = json::OrderedJson::object();
  j["at"] = event.at;
  j["title"] = event.title;
  j["what"] = event.what;
  j["who"] = event.who;
  return json::compact(j);
}

std::vector<std::string> World::list(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : common::files::entries(root)) {
    auto text = text_of(entry / layout::kМир);
    if (!text) continue;
    try {
      names.push_back(settings_from_text(*text).name);
    } catch (const json::Error&) {
      // A folder whose settings do not read is no world to list.
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

World World::find(const fs::path& root, std::string_view name) {
  fs::path dir = root / slug(name);
  fs::path file = dir / layout::kМир;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw Error::missing(name);
  return read_world(std::move(dir), file);
}

World World::open(const fs::path& root, std::string_view name) {
  fs::path dir = root / slug(name);
  fs::path file = dir / layout::kМир;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    io_step([&] { common::files::ensure_dir(layout::персонажи(dir), 0777); });
    // Two first opens at once: the one that writes first names the world.
    auto lock = lock_world(dir);
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
      World w{std::move(dir), {std::string(name), "", script::Style{}}};
      replace(file, settings_text(w.settings));
      return w;
    }
  }
  return read_world(std::move(dir), file);
}

std::string World::mime_of(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  if (ext == ".webp") return "image/webp";
  if (ext == ".png") return "image/png";
  return "image/jpeg";
}

std::string World::lore() const { return text_of(dir / layout::kЛор).value_or(""); }

void World::add_lore(std::string_view text) const {
  const fs::path file = dir / layout::kЛор;
  auto lock = lock_world(dir);
  std::string lore = io_step([&] { return common::files::read_if_exists(file); }).value_or("");
  // Someone's text in another encoding is kept as it is, not rewritten.
  if (!unicode::valid(lore)) throw Error::io(fmt::format("{}: текст не в UTF-8", common::files::display(file)));
  if (!lore.empty()) lore += "\n\n";
  lore += unicode::trim(text);
  lore += '\n';
  replace(file, lore);
}

std::vector<script::Character> World::cast() const {
  std::vector<script::Character> cards;
  for (const auto& entry : common::files::entries(layout::персонажи(dir))) {
    if (entry.extension() != ".json") continue;
    auto text = text_of(entry);
    if (!text) continue;
    try {
      cards.push_back(script::character_from_text(*text));
    } catch (const json::Error&) {
      // A card that does not read is left out of the cast.
    }
  }
  std::stable_sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return cards;
}

std::optional<script::Character> World::character(std::string_view name) const {
  for (auto& card : cast())
    if (ascii_iequal(card.name, name)) return std::move(card);
  return std::nullopt;
}

void World::add_character(const script::Character& card) const {
  const fs::path heroes = layout::персонажи(dir);
  io_step([&] { common::files::ensure_dir(heroes, 0777); });
  auto lock = lock_world(dir);
  replace(heroes / layout::карточка(hero_slug(card.name)), script::pretty(card));
}

script::Style World::style() const {
  if (settings.style == script::Style::defaults()) return {};
  return settings.style;
}

void World::set_style(const script::Style& style) {
  const fs::path file = dir / layout::kМир;
  const auto merge = [&] {
    for (auto [stored, given] :
         {std::pair{&settings.style.look, &style.look}, std::pair{&settings.style.palette, &style.palette},
          std::pair{&settings.style.camera, &style.camera}, std::pair{&settings.style.avoid, &style.avoid}})
      if (std::string_view t = unicode::trim(*given); !t.empty()) *stored = t;
  };
  std::optional<common::files::Lock> lock;
  try {
    lock.emplace(lock_world(dir));
  } catch (const Error&) {
    merge();  // this value holds the new style even when it cannot be stored
    throw;
  }
  // What another writer stored since this world was read is built on, not
  // undone; a file that no longer reads is replaced by what this value holds.
  if (auto text = text_of(file)) {
    try {
      settings = settings_from_text(*text);
    } catch (const json::Error&) {
      // Rewritten from this value below, as the change asks.
    }
  }
  merge();
  replace(file, settings_text(settings));
}

Pictures World::portrait(std::string_view hero) const {
  const fs::path heroes = layout::персонажи(dir);
  const std::string s = hero_slug(hero);
  return {heroes / layout::портрет(s), heroes / layout::портрет_ссылка(s)};
}

Pictures World::sheet(std::string_view hero) const {
  const fs::path heroes = layout::персонажи(dir);
  const std::string s = hero_slug(hero);
  return {heroes / layout::лист(s), heroes / layout::лист_ссылка(s)};
}

std::optional<std::string> World::portrait_url(std::string_view hero) const { return url_of(portrait(hero)); }
std::optional<std::string> World::sheet_url(std::string_view hero) const { return url_of(sheet(hero)); }

void World::в_старое(std::string_view hero, const common::Clock& clock) const {
  const auto [image, link] = portrait(hero);
  const auto [sheet_image, sheet_link] = sheet(hero);
  auto lock = lock_world(dir);
  std::vector<fs::path> moving;
  for (const fs::path& p : {image, link, sheet_image, sheet_link}) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) moving.push_back(p);
  }
  if (moving.empty()) return;

  const fs::path old = layout::персонажи(dir) / layout::kСтарое;
  io_step([&] { common::files::ensure_dir(old, 0777); });
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const std::string seconds = std::to_string(since < 0 ? 0 : since);
  // A folder of its own: a second set-aside within the same second gets the
  // next suffix instead of replacing the first one's.
  const fs::path dest = io_step([&] { return common::files::claim_dir(old, seconds); });
  for (const fs::path& p : moving)
    if (::rename(p.c_str(), (dest / p.filename()).c_str()) != 0) throw_io(errno, p, "не перенести");
}

std::vector<Event> World::events() const {
  std::vector<Event> out;
  auto text = text_of(dir / layout::kСобытия);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    try {
      out.push_back(event_from_text(line));
    } catch (const json::Error&) {
      // A damaged or empty line is passed over; the rest of the log stays.
    }
  }
  return out;
}

void World::remember(const Event& event) const {
  const fs::path file = dir / layout::kСобытия;
  common::Fd f = common::Fd::open(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!f) throw_io(errno, file, "не открыть");
  // One write for the whole line: appends of other processes land before or
  // after it, never inside.
  if (int err = common::io::write_all(f.get(), event_text(event) + "\n")) throw_io(err, file, "не записать");
  if (int err = f.close()) throw_io(err, file, "не записать");
}

}  // namespace zizada_vazuvora::world
