// Fuzz target: a world's files as a person may leave them. The input holds,
// cut at NUL bytes: мир.json, one hero card, the event log события.jsonl and
// лор.md.
//
// Settings, a card and every line of the log each read or are refused with a
// positioned fault; what reads is written to bytes that read back the same.
// In a world folder named by the settings' slug: the world is found with the
// settings read (refused as broken when they do not read), listed under its
// name, its cast is the card when that reads, its events are the lines that
// read, in order, and its briefing is valid UTF-8 whatever the files hold.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/scenario/world_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace world = zizada_vazuvora::world;
namespace layout = zizada_vazuvora::world::layout;
namespace script = zizada_vazuvora::script;
namespace json = common::json;

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads `text` with `read`, checking a refusal's place and that what reads
// is written (by `write`) to bytes that read back the same and write the same.
template <class Read, class Write>
auto round_trip(std::string_view text, Read read, Write write) -> std::optional<decltype(read(text))> {
  std::optional<decltype(read(text))> value;
  try {
    value = read(text);
  } catch (const json::Error& e) {
    fuzz::positioned(e, text);
    return std::nullopt;
  }
  const std::string bytes = write(*value);
  try {
    fuzz::check(read(bytes) == *value, "a record read back differs");
  } catch (const json::Error&) {
    fuzz::fault("a written record does not read back");
  }
  fuzz::check(write(read(bytes)) == bytes, "the same record is written differently");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split(fuzz::text(data, size));
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  const std::string_view settings_text = parts[0], card_text = parts[1], log = parts[2], lore = parts[3];

  const auto settings = round_trip(settings_text, world::settings_from_text, world::settings_text);
  const auto card = round_trip(card_text, script::character_from_text,
                               [](const script::Character& c) { return script::pretty(c); });

  // The log's lines as the world reads them: a line feed ends one, a "\r"
  // before it is dropped.
  std::vector<world::Event> lines;
  for (std::string_view rest = log; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto e = round_trip(line, world::event_from_text, world::event_text)) lines.push_back(std::move(*e));
  }

  const std::string name = settings ? settings->name : "w";
  const std::string slug = world::slug(name);
  fuzz::check(!slug.empty() && slug.find('/') == std::string::npos && slug.front() != '.' &&
                  common::unicode::length(slug) <= 60,
              "a slug that is no plain file name of at most 60 characters");
  fuzz::check(!common::unicode::valid(name) || common::unicode::valid(slug), "a slug of valid UTF-8 is not");

  const fs::path root = fuzz::fresh("миры");
  const fs::path dir = root / slug;
  fs::create_directories(dir / layout::kПерсонажи);
  put(dir / layout::kМир, settings_text);
  put(dir / layout::kПерсонажи / "герой.json", card_text);
  put(dir / layout::kСобытия, log);
  put(dir / layout::kЛор, lore);

  const bool utf8 = common::unicode::valid(settings_text);
  std::optional<world::World> w;
  try {
    w = world::World::find(root, name);
    fuzz::check(settings && utf8 && w->settings == *settings, "a world found with other settings");
  } catch (const world::Error& e) {
    fuzz::check(e.kind() == world::Error::Kind::Broken && (!settings || !utf8), "a world refused otherwise");
    w = world::World{dir, world::Settings{name, "", script::Style::defaults()}};
  }
  const auto listed = world::World::list(root);
  fuzz::check(listed == (settings && utf8 ? std::vector<std::string>{name} : std::vector<std::string>{}),
              "the worlds listed are not the one that reads");

  const auto cast = w->cast();
  const bool card_reads = card && common::unicode::valid(card_text);
  fuzz::check(cast == (card_reads ? std::vector<script::Character>{*card} : std::vector<script::Character>{}),
              "the cast is not the card that reads");
  const auto events = w->events();
  fuzz::check(events == (common::unicode::valid(log) ? lines : std::vector<world::Event>{}),
              "the events are not the lines that read");
  fuzz::check(common::unicode::valid(w->briefing()), "a briefing that is not UTF-8");
  return 0;
}
