#include <vector>

#include "zizada_vazuvora/scenario/script.hpp"

namespace zizada_vazuvora::script {

namespace json = common::json;

std::string образец() {
  Script s;
  s.title = "Название ролика";
  s.logline = "Одна фраза: о чём это";
  s.style = {"the look of this series: genre, place, time of day", "the palette in words, not hex codes",
             "the lens and the depth of field", "text overlays, warped faces, extra fingers"};
  s.characters = {
      {"Имя героя", "внешность: возраст, лицо, приметы", "во что одет"},
      {"Имя второго", "внешность второго", "во что одет второй"},
  };
  s.shots = {
      Shot{Beat::hook,
           "what happens, in English and with a verb",
           "slow push in",
           "medium shot",
           "where the light comes from and what kind",
           "Титр по-русски: его читает зритель",
           3,
           "what matches the neighbouring shot",
           {"Имя героя", "Имя второго"},
           "what the fragment ends on",
           "who looks where"},
      Shot{Beat::turn,
           "what changes, again with a verb",
           "static",
           "close-up",
           "the light of the second shot",
           "Второй титр",
           4,
           "what matches the first shot",
           {"Имя второго"},
           "what the second fragment ends on",
           "where the second one looks"},
  };
  return pretty(s);
}

namespace {

// Scans `text` with the bracket stack of a JSON text: strings (with their
// escapes) are passed over, "{" and "[" open, "}" and "]" close whatever is on
// top. `closed` is told the place of every closer and the depth after it.
// Only ASCII bytes steer the scan, so a UTF-8 character is never split.
template <class F>
std::vector<char> scan(std::string_view text, F&& closed) {
  std::vector<char> open;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
      closed(i, open.size());
    }
  }
  return open;
}

// A whole scenario text that reads and has a shot.
std::optional<Script> with_shots(std::string_view text) {
  try {
    Script s = from_text(text);
    if (!s.shots.empty()) return s;
  } catch (const json::Error&) {
    // A text that does not read holds no scenario; the caller says so.
  }
  return std::nullopt;
}

}  // namespace

std::optional<Script> from_answer(std::string_view answer) {
  const std::size_t first = answer.find('{');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view tail = answer.substr(first);
  const std::size_t last = tail.rfind('}');
  const std::string_view candidate = last == std::string_view::npos ? tail : tail.substr(0, last + 1);
  try {
    Script s = from_text(candidate);
    if (s.shots.empty()) return std::nullopt;
    return s;
  } catch (const json::Error&) {
    // Not a whole scenario: perhaps one cut off, which the repair below mends.
  }

  // Keep what was complete at the scenario's top levels: the last closer
  // after which fewer than three brackets stay open ends the kept text (a
  // shot is the third level, so a shot broken off is dropped whole).
  std::optional<std::size_t> cut;
  const std::vector<char> left = scan(tail, [&cut](std::size_t at, std::size_t depth) {
    if (depth < 3) cut = at;
  });
  if (left.empty() || !cut) return std::nullopt;
  std::string repaired(tail.substr(0, *cut + 1));
  const std::vector<char> open = scan(repaired, [](std::size_t, std::size_t) {});
  for (auto it = open.rbegin(); it != open.rend(); ++it) repaired += *it == '{' ? '}' : ']';
  return with_shots(repaired);
}

}  // namespace zizada_vazuvora::script
