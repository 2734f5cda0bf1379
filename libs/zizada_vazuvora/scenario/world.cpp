#include "zizada_vazuvora/scenario/world.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/unicode.hpp"

namespace zizada_vazuvora::world {

namespace json = common::json;
namespace unicode = common::unicode;

Error Error::missing(std::string_view name) { return {Kind::Missing, fmt::format("мира «{}» нет", name)}; }
Error Error::io(std::string_view error) { return {Kind::Io, fmt::format("файловая система: {}", error)}; }
Error Error::broken(std::string_view message) {
  return {Kind::Broken, fmt::format("настройка мира не читается: {}", message)};
}

std::string slug(std::string_view name) {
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
  std::string_view s = unicode::trim(mapped);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = unicode::trim(s);
  if (s.empty()) return "мир";
  return unicode::head(s, 60);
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

}  // namespace

std::vector<std::string> World::list(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : common::files::entries(root)) {
    auto text = text_of(entry / "мир.json");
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
  World w{root / slug(name), {}};
  const fs::path file = w.dir / "мир.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw Error::missing(name);
  std::string bytes;
  try {
    bytes = common::files::read(file);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  if (!unicode::valid(bytes)) throw Error::broken("в файле не UTF-8");
  try {
    w.settings = settings_from_text(bytes);
  } catch (const json::Error& e) {
    throw Error::broken(e.what());
  }
  return w;
}

std::string World::lore() const { return text_of(dir / "лор.md").value_or(""); }

std::vector<script::Character> World::cast() const {
  std::vector<script::Character> cards;
  for (const auto& entry : common::files::entries(dir / "персонажи")) {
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

script::Style World::style() const {
  if (settings.style == script::Style::defaults()) return {};
  return settings.style;
}

std::vector<Event> World::events() const {
  std::vector<Event> out;
  auto text = text_of(dir / "события.jsonl");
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

}  // namespace zizada_vazuvora::world
