#include "ambrel_brain/router.hpp"

#include <array>

#include "common/unicode.hpp"

namespace ambrel_brain::router {

namespace {

namespace unicode = common::unicode;

constexpr std::size_t kShort = 280;  // characters

// Tested in this order, each as written and then lower-cased against the
// lower-cased text, so the test ignores case. Five end in a blank on purpose.
constexpr std::array<std::string_view, 9> kKeywords = {"```",     "fn ",  "def ",  "class ", "import ",
                                                       "SELECT ", "http", "ошибк", "stack"};

// Lower case, character by character. Only letters whose lower case can occur
// in a keyword matter here: Latin, Cyrillic and the Kelvin sign (whose lower
// case is a Latin "k"); every other character stays as it is.
char32_t lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= U'А' && c <= U'Я') return c + 0x20;  // А..Я → а..я
  if (c >= U'Ѐ' && c <= U'Џ') return c + 0x50;  // Ѐ..Џ → ѐ..џ
  if (c == U'\u212A') return U'k';
  return c;
}

std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto d = unicode::decode(text);
    if (d.valid) unicode::append(out, lower(d.code));
    else out.append(text.substr(0, d.length));  // invalid bytes stay as they are
    text.remove_prefix(d.length);
  }
  return out;
}

bool has_keyword(std::string_view text) {
  std::string low = lowered(text);
  for (auto k : kKeywords) {
    if (text.find(k) != std::string_view::npos) return true;
    if (low.find(lowered(k)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view tag(Tier t) {
  switch (t) {
    case Tier::Local: return "local";
    case Tier::Main: return "main";
    case Tier::Strong: return "strong";
  }
  return "main";
}

std::pair<Tier, std::string> choose(const Request& r) {
  if (r.background && r.strong) return {Tier::Strong, "задача просит сильную модель"};
  if (r.background) return {Tier::Local, "фоновая задача — только локально"};
  if (r.needs_tools) return {Tier::Strong, "нужны инструменты"};
  std::string_view text = unicode::trim(r.text);
  if (has_keyword(text)) return {Tier::Strong, "код или разбор ошибки"};
  if (unicode::length(text) <= kShort) return {Tier::Main, "короткий вопрос"};
  return {Tier::Strong, "длинный запрос"};
}

}  // namespace ambrel_brain::router
