/*
 * Checks a scenario before it is shot and resolves its heroes. cast() gathers the heroes as
 * pointers into the scenario, and on_screen() maps a shot's names onto them. complaints() and
 * refusals() each return a list of messages that is empty when nothing is wrong. refusals() runs
 * in a fixed order: shot count, total length, heroes against the world's cards, per-shot checks,
 * style language, and last the placeholders that заполнители() finds by comparing with образец().
 * Names are matched by same_hero, which folds only ASCII case.
 */
#include <numeric>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "zizada_vazuvora/scenario/script.hpp"

namespace zizada_vazuvora::script {

namespace unicode = common::unicode;

// Trims both names, then compares byte by byte, lowering only A–Z. " anna " equals "ANNA", but
// Cyrillic "Анна" and "анна" differ. The size check can come first because this folding never
// changes the byte count.
bool same_hero(std::string_view a, std::string_view b) {
  a = unicode::trim(a);
  b = unicode::trim(b);
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Returns true as soon as one validly decoded code point lies in U+0410..U+044F or is Ё or ё.
// Other Cyrillic letters, such as U+0456, do not count.
bool russian(std::string_view text) {
  while (!text.empty()) {
    const unicode::Decoded d = unicode::decode(text);
    text.remove_prefix(d.length);
    if (d.valid && ((d.code >= U'А' && d.code <= U'я') || d.code == U'Ё' || d.code == U'ё')) return true;
  }
  return false;
}

// The main character comes first, then the others in order, skipping any whose name is byte-equal
// to one already taken, so names that differ only in case are both kept. The pointers point into
// this Script's own members, so they dangle once it is moved or destroyed, or once its characters
// vector reallocates.
std::vector<const Character*> Script::cast() const {
  std::vector<const Character*> out;
  if (character) out.push_back(&*character);
  for (const Character& c : characters) {
    bool known = false;
    for (const Character* had : out) known = known || had->name == c.name;
    if (!known) out.push_back(&c);
  }
  return out;
}

std::vector<const Character*> Script::on_screen(std::size_t index) const {
  if (index >= shots.size()) return {};
  std::vector<const Character*> heroes = cast();
  const Shot& shot = shots[index];
  // A shot that names nobody shows the hero only when the scenario has exactly one; with none or
  // several, it is unknown who is in it.
  if (shot.who.empty()) return heroes.size() == 1 ? heroes : std::vector<const Character*>{};
  std::vector<const Character*> out;
  // Each name maps to the first same_hero in cast order. Names with no match are dropped, and
  // repeated names repeat the hero.
  for (const std::string& name : shot.who)
    for (const Character* hero : heroes)
      if (same_hero(name, hero->name)) {
        out.push_back(hero);
        break;
      }
  return out;
}

namespace {

bool has_beat(const std::vector<Shot>& shots, Beat beat) {
  for (const Shot& s : shots)
    if (s.beat == beat) return true;
  return false;
}

}  // namespace

// These checks are softer than refusals: an action of three words or fewer is flagged, as is a
// length of 0 or over 12 s, while 12 s passes.
std::vector<std::string> Script::complaints() const {
  std::vector<std::string> out;
  if (shots.empty()) out.push_back("в сценарии нет кадров");
  if (!has_beat(shots, Beat::hook)) out.push_back("нет кадра-зацепки: первые секунды не удержат");
  if (ad && !has_beat(shots, Beat::ad)) out.push_back("реклама заявлена, но рекламного кадра нет");
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Shot& s = shots[i];
    if (unicode::words(s.action) <= 3)
      out.push_back(fmt::format("кадр {}: описание слишком куцее, модель дорисует что угодно", i + 1));
    if (s.seconds == 0 || s.seconds > 12)
      out.push_back(fmt::format("кадр {}: длительность {} с — вне разумного", i + 1, s.seconds));
  }
  return out;
}

std::vector<std::string> Script::refusals(const std::vector<Character>& cards) const {
  constexpr std::size_t kMostShots = 15;
  constexpr std::uint64_t kMostSeconds = 90;
  std::vector<std::string> out;
  // Zero shots give two messages: the missing-shots one and the too-few one with count 0.
  if (shots.size() < 2) {
    if (shots.empty()) out.push_back("в сценарии нет ни одного кадра");
    out.push_back(fmt::format(
        "кадров всего {} — это открытка, а не ролик: истории нужны хотя бы начало, поворот и развязка", shots.size()));
  } else if (shots.size() > kMostShots) {
    out.push_back(
        fmt::format("кадров {} — вертикальный ролик держит до {}: больше — это уже серия, снимай её "
                    "несколькими роликами",
                    shots.size(), kMostShots));
  }
  if (!shots.empty()) {
    // The lengths are summed in 64 bits. For example, 10×7 + 7×3 = 91 s exceeds the limit, while
    // nine shots of 10 s make exactly 90 and pass.
    const std::uint64_t total = std::accumulate(shots.begin(), shots.end(), std::uint64_t{0},
                                                [](std::uint64_t sum, const Shot& s) { return sum + s.seconds; });
    if (total > kMostSeconds)
      out.push_back(
          fmt::format("ролик на {} с — вертикальный ролик держит до {} с: сократи план", total, kMostSeconds));
  }

  const std::vector<const Character*> heroes = cast();
  // Heroes are checked against the world's cards only when the world has any. With no cards, every
  // hero passes and a scenario with no heroes is accepted.
  if (!cards.empty()) {
    if (heroes.empty()) out.push_back("в сценарии нет героев, хотя в мире они есть");
    for (const Character* hero : heroes) {
      bool carded = false;
      for (const Character& card : cards) carded = carded || same_hero(hero->name, card.name);
      if (!carded)
        out.push_back(
            fmt::format("героя «{}» нет в мире: заведи карточку (virezov world character) и позови съёмку "
                        "снова. Убирать героя из кадра, если он нужен по сюжету, нельзя — это будет "
                        "другой ролик",
                        hero->name));
    }
  }

  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Shot& s = shots[i];
    const std::size_t n = i + 1;
    // With two or more heroes, an empty `who` leaves on_screen() unable to pick anyone; with one
    // hero, it means that hero.
    if (heroes.size() >= 2 && s.who.empty())
      out.push_back(fmt::format("кадр {}: героев несколько, а кто в кадре — не сказано", n));
    for (const std::string& name : s.who) {
      bool ours = false;
      for (const Character* hero : heroes) ours = ours || same_hero(name, hero->name);
      if (!ours) out.push_back(fmt::format("кадр {}: «{}» не из этого ролика", n, name));
    }
    // This is stricter than complaints(): 12 s passes there but is refused here. Only 3..10 s
    // inclusive pass.
    if (s.seconds < 3 || s.seconds > 10)
      out.push_back(
          fmt::format("кадр {}: {} с — кадр идёт от трёх до десяти секунд: короче видеомодель не снимает, а "
                      "один план дольше десяти зритель доматывает",
                      n, s.seconds));
    // Caption and continuity are left out of the language check, so Russian text there is allowed.
    const std::pair<const std::string*, std::string_view> fields[] = {
        {&s.action, "действие"}, {&s.camera, "камера"},  {&s.shot_size, "крупность"},
        {&s.light, "свет"},      {&s.eyeline, "взгляд"}, {&s.end, "конец"},
    };
    for (const auto& [text, label] : fields)
      if (russian(*text))
        out.push_back(fmt::format("кадр {}: {} по-русски — модель кадра понимает английский", n, label));
  }

  // The style's avoid field is not checked for Russian.
  const std::pair<const std::string*, std::string_view> looks[] = {
      {&style.look, "вид"}, {&style.palette, "палитра"}, {&style.camera, "оптика"}};
  for (const auto& [text, label] : looks)
    if (russian(*text)) out.push_back(fmt::format("стиль, {}: по-русски — модель кадра понимает английский", label));

  for (const auto& [label, value] : заполнители(*this))
    out.push_back(
        fmt::format("{}: «{}» — это заполнитель из образца, а не сценарий. Образец показывает поля, а не "
                    "содержание: напиши своё",
                    label, value));
  return out;
}

// Parses the sample again on every call. It lists each field that, once trimmed, is non-empty and
// equal to the trimmed sample value, so empty fields never match.
std::vector<std::pair<std::string, std::string>> заполнители(const Script& s) {
  Script sample;
  try {
    sample = from_text(образец());
  } catch (const common::json::Error&) {
    // The sample is our own text and always reads; were it ever not to, an
    // empty one stands in and nothing matches.
    sample = Script{};
    sample.style = {};
  }
  std::vector<std::pair<std::string, std::string>> out;
  auto compare = [&out](std::string label, std::string_view ours, std::string_view theirs) {
    ours = unicode::trim(ours);
    if (!ours.empty() && ours == unicode::trim(theirs)) out.emplace_back(std::move(label), std::string(ours));
  };
  compare("название", s.title, sample.title);
  compare("логлайн", s.logline, sample.logline);
  compare("стиль, вид", s.style.look, sample.style.look);
  compare("стиль, палитра", s.style.palette, sample.style.palette);
  compare("стиль, оптика", s.style.camera, sample.style.camera);
  // Every hero is compared with every sample hero, so a name that matches any sample hero is
  // reported, whatever its position.
  const auto sample_heroes = sample.cast();
  for (const Character* hero : s.cast())
    for (const Character* theirs : sample_heroes) {
      compare("герой, имя", hero->name, theirs->name);
      compare("герой, внешность", hero->appearance, theirs->appearance);
      compare("герой, одежда", hero->wardrobe, theirs->wardrobe);
    }
  // Shots are numbered by the scenario's own positions, counting from one. Sample shots form the
  // outer loop and fields the inner one, which fixes the message order. Camera and shot size are
  // not compared.
  for (std::size_t i = 0; i < s.shots.size(); ++i) {
    const Shot& shot = s.shots[i];
    const std::size_t n = i + 1;
    for (const Shot& theirs : sample.shots) {
      compare(fmt::format("кадр {}, действие", n), shot.action, theirs.action);
      compare(fmt::format("кадр {}, конец", n), shot.end, theirs.end);
      compare(fmt::format("кадр {}, титр", n), shot.caption, theirs.caption);
      compare(fmt::format("кадр {}, свет", n), shot.light, theirs.light);
      compare(fmt::format("кадр {}, взгляд", n), shot.eyeline, theirs.eyeline);
      compare(fmt::format("кадр {}, continuity", n), shot.continuity, theirs.continuity);
    }
  }
  return out;
}

}  // namespace zizada_vazuvora::script
