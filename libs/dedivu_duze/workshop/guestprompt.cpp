/*
 * Turns a guest's free-text request into prompts for image and footage generation. Planner
 * functions send the request, with rules text from prompts::text, to a text model through
 * guesttext. They try with the picture first and fall back to words if that throws, and retry once
 * with a strictness note when the answer cannot be read. Parsers cut the first {...} span out of
 * an answer and read typed fields from it. When no attempt parses, fallbacks use the raw request,
 * the last unparsed answer, or a keyword scan. Builders then wrap a stripped instruction or scene
 * in fixed English wording plus rules text loaded from the state path.
 */
#include "dedivu_duze/workshop/guestprompt.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/out.hpp"
#include "common/unicode.hpp"
#include "common/unicode_case.hpp"
#include "dedivu_duze/workshop/prompts.hpp"

namespace dedivu_duze::guestprompt {

namespace {

using common::json::Json;
namespace unicode = common::unicode;

// Appended after a blank line to the request on the second attempt in twice, when the first answer
// could not be read.
constexpr std::string_view kStrictly = "Ответь строго по форме из правил: только JSON, без пояснений.";

// Returns the trimmed string at key, or empty when j is not an object, the key is missing or the
// value is not a string, so callers treat all of these like a blank field.
std::string read_text(const Json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return std::string(unicode::trim(it->get_ref<const std::string&>()));
}

// Keeps only string items that are non-empty after trimming; other items are skipped silently, and
// a missing or non-array key gives an empty list.
std::vector<std::string> read_list(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string())
      if (auto t = unicode::trim(item.get_ref<const std::string&>()); !t.empty()) out.emplace_back(t);
  return out;
}

// One attempt of a planner question: the picture first when there is one,
// by words when that fails. `saw` tells whether the picture was looked at.
std::optional<std::string> attempt(const guesttext::Setup& setup, std::string_view rules, std::string_view text,
                                   const Picture& picture, bool* saw) {
  // A failure with the picture is only logged; control falls through to the words-only ask, so one
  // attempt may call the model twice.
  if (picture) {
    try {
      // The single picture is passed as a one-element span over the optional's value.
      std::string answer = guesttext::ask_seeing(setup, rules, text, std::span<const std::string>(&*picture, 1));
      // Set only when the picture call succeeded, so the retry in twice resends the picture only
      // if it worked the first time.
      if (saw != nullptr) *saw = true;
      return answer;
    } catch (const guesttext::Error& e) {
      common::out::line("разбор со зрением не вышел ({}) — разбираю словами", e.what());
    }
  }
  try {
    return guesttext::ask(setup, rules, text);
  } catch (const guesttext::Error&) {
    return std::nullopt;  // the planner falls back to the request's own words
  }
}

// The two attempts of a planner: `read` gives the plan of an answer or
// nothing; `last` keeps the last answer given.
template <class T, class Read>
std::optional<T> twice(const guesttext::Setup& setup, std::string_view rules, std::string_view request,
                       const Picture& picture, Read read, std::optional<std::string>* last = nullptr) {
  bool saw = false;
  auto first = attempt(setup, rules, request, picture, &saw);
  // When both modes threw, there is no retry; only an answer that read rejects earns the second
  // attempt.
  if (!first) return std::nullopt;
  // last is updated before read runs, so it holds the raw text even when read rejects it, which
  // спросить uses as a fallback.
  if (last != nullptr) *last = first;
  if (auto plan = read(*first)) return plan;
  std::string again = fmt::format("{}\n\n{}", request, kStrictly);
  // If the picture call failed the first time, the retry goes straight to words and skips the
  // vision call.
  auto second = attempt(setup, rules, again, saw ? picture : std::nullopt, nullptr);
  if (!second) return std::nullopt;
  if (last != nullptr) *last = second;
  return read(*second);
}

// Plain byte substring test, so stems match inside longer words, e.g. "тело" inside
// "телосложение"; callers lowercase first.
bool has_any(std::string_view s, std::initializer_list<std::string_view> stems) {
  for (auto stem : stems)
    if (s.find(stem) != std::string_view::npos) return true;
  return false;
}

// Splits UTF-8 text into runs of alphanumeric code points; an invalid sequence or any other code
// point ends the current word, and each step drops d.length bytes.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  while (!s.empty()) {
    auto d = unicode::decode(s);
    if (d.valid && unicode::alphanumeric(d.code)) {
      word.append(s.substr(0, d.length));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
    s.remove_prefix(d.length);
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Resumes the search after the inserted text, so a replacement that itself contains from is never
// rescanned.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Trims, then drops every trailing period, e.g. " Сделай полнее.. " becomes "Сделай полнее", so
// builders can add their own ". " without doubling it.
std::string strip(std::string_view s) {
  s = unicode::trim(s);
  while (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

// The return after the switch covers values outside the enumerators and gives the same name as
// Фото.
std::string_view name(Стиль s) {
  switch (s) {
    case Стиль::Фото: return "Фото";
    case Стиль::Иллюстрация: return "Иллюстрация";
    case Стиль::Визуализация: return "Визуализация";
  }
  return "Фото";
}

// Takes the span from the first '{' to the last '}', so prose or fences around the JSON are
// ignored; two objects in one answer are read as a single span.
std::optional<Json> первый_объект(std::string_view answer) {
  auto open = answer.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = answer.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  Json j = common::json::from_outside(answer.substr(open, close - open + 1));
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Only a non-empty instruction makes the answer usable. kind is Person unless exactly "other", an
// unknown body value becomes None, and understood marks results read from the model.
std::optional<Разбор> разбор_из(std::string_view answer) {
  auto j = первый_объект(answer);
  if (!j) return std::nullopt;
  Разбор r;
  r.instruction = read_text(*j, "instruction");
  if (r.instruction.empty()) return std::nullopt;
  r.kind = read_text(*j, "kind") == "other" ? Вид::Other : Вид::Person;
  std::string body = read_text(*j, "body");
  r.body = body == "fuller"    ? Тело::Fuller
           : body == "slimmer" ? Тело::Slimmer
           : body == "swollen" ? Тело::Swollen
                               : Тело::None;
  r.understood = true;
  return r;
}

// Accepts the plan when either scene or motion is present; any style other than the two named
// values becomes Фото.
std::optional<Съёмка> план_из(std::string_view answer) {
  auto j = первый_объект(answer);
  if (!j) return std::nullopt;
  Съёмка s;
  s.scene = read_text(*j, "scene");
  s.motion = read_text(*j, "motion");
  if (s.scene.empty() && s.motion.empty()) return std::nullopt;
  std::string style = read_text(*j, "style");
  s.style = style == "visualization" ? Стиль::Визуализация : style == "illustration" ? Стиль::Иллюстрация : Стиль::Фото;
  s.avoid = read_list(*j, "avoid");
  return s;
}

// Keyword fallback for the body change: the lowercased text is cut into clauses at punctuation and
// line breaks, and clauses with no body stem are skipped. A clause holding a negating or keeping
// word such as "не" or "оставь" is ignored whole. Later clauses override earlier ones, except that
// a body mention with no direction never replaces a found direction. E.g. "сделай полнее, но не
// живот" gives Fuller, because the second clause is negated.
Тело body_change(std::string_view text) {
  std::string lower = unicode::lower(text);
  Тело result = Тело::None;
  std::size_t start = 0;
  // The <= lets a final empty clause after a trailing delimiter be seen; start then passes size
  // and the loop ends.
  while (start <= lower.size()) {
    std::size_t end = lower.find_first_of(",.!?;\n\r", start);
    if (end == std::string::npos) end = lower.size();
    std::string_view clause = unicode::trim(std::string_view(lower).substr(start, end - start));
    start = end + 1;
    if (clause.empty()) continue;
    if (!has_any(clause, {"толст", "полне",  "пухл",  "рыхл",  "жир",       "живот", "поправ", "набра",
                          "худе",  "стройн", "похуд", "сброс", "тонь",      "отёчн", "отечн",  "отёк",
                          "отек",  "опух",   "одутл", "вес",   "килограмм", "фигур", "тело",   "комплекц"}))
      continue;
    bool negated = false;
    for (const auto& w : words(clause))
      if (w == "не" || w == "нет" || w == "без" || w == "оставь" || w == "нельзя" || w == "сохрани" ||
          w == "оставить" || w == "сохранить")
        negated = true;
    if (negated) continue;
    // Within one clause swelling wins over slimming, and slimming over gaining; a clause with only
    // "вес" or "фигур" gives Unspecified.
    if (has_any(clause, {"отёчн", "отечн", "отёк", "отек", "опух", "одутл"})) result = Тело::Swollen;
    else if (has_any(clause, {"худе", "стройн", "похуд", "сброс", "тонь"})) result = Тело::Slimmer;
    else if (has_any(clause, {"толст", "полне", "пухл", "рыхл", "жир", "живот", "поправ", "набра"}))
      result = Тело::Fuller;
    else if (result == Тело::None) result = Тело::Unspecified;
  }
  return result;
}

// When neither attempt parses, the fallback carries the raw request as the instruction, the
// keyword body guess, and understood false.
Разбор понять_по(const guesttext::Setup& setup, std::string_view request, const Picture& picture) {
  std::string rules = prompts::text(setup.state, "картинка.перевод");
  if (auto r = twice<Разбор>(setup, rules, request, picture, разбор_из)) return *r;
  return Разбор{std::string(request), Вид::Person, body_change(request), false};
}

std::string understand(const guesttext::Setup& setup, std::string_view request) {
  return понять_по(setup, request, std::nullopt).instruction;
}

// Returns the parsed plan if either attempt parses, else the last raw answer when it is non-empty
// after trimming, else monostate when the model never answered usefully.
Ответ спросить(const guesttext::Setup& setup, std::string_view rules, std::string_view request,
               const Picture& picture) {
  std::optional<std::string> last;
  if (auto plan = twice<Съёмка>(setup, rules, request, picture, план_из, &last)) return *plan;
  if (last)
    if (auto t = unicode::trim(*last); !t.empty()) return std::string(t);
  return std::monostate{};
}

// Fallback text fills both scene and motion; the last two steps copy one field into the other when
// it is empty, so both are set unless the request itself was empty.
Съёмка footage_plan(const guesttext::Setup& setup, std::string_view request) {
  Ответ a = спросить(setup, prompts::text(setup.state, "футаж.перевод"), request, std::nullopt);
  Съёмка s;
  if (auto* plan = std::get_if<Съёмка>(&a)) {
    s = *plan;
  } else {
    auto* text = std::get_if<std::string>(&a);
    s.scene = s.motion = text != nullptr ? *text : std::string(request);
  }
  if (s.scene.empty()) s.scene = s.motion;
  if (s.motion.empty()) s.motion = s.scene;
  return s;
}

// Only motion, avoid and style are taken from a plan, with scene standing in for an empty motion;
// the result's scene stays empty.
Съёмка animate_plan(const guesttext::Setup& setup, std::string_view request, const Picture& picture) {
  Ответ a = спросить(setup, prompts::text(setup.state, "футаж.оживить"), request, picture);
  Съёмка s;
  if (auto* plan = std::get_if<Съёмка>(&a)) {
    s.motion = plan->motion.empty() ? plan->scene : plan->motion;
    s.avoid = plan->avoid;
    s.style = plan->style;
  } else {
    auto* text = std::get_if<std::string>(&a);
    s.motion = text != nullptr ? *text : std::string(request);
  }
  return s;
}

std::string animate_understand(const guesttext::Setup& setup, std::string_view request) {
  return animate_plan(setup, request, std::nullopt).motion;
}

// Tries a dedicated rules text once, with no retry and no picture; an empty answer or a thrown
// error falls back to the general instruction analysis.
std::string restyle_understand(const guesttext::Setup& setup, std::string_view request) {
  try {
    std::string answer = guesttext::ask(setup, prompts::text(setup.state, "переделка.перевод"), request);
    if (!unicode::trim(answer).empty()) return answer;
  } catch (const guesttext::Error&) {
    // falls back to the picture analysis below
  }
  return понять_по(setup, request, std::nullopt).instruction;
}

std::string edit(const fs::path& state, std::string_view instruction) {
  return fmt::format("Using the provided image: {}. {}", strip(instruction),
                     prompts::text(state, "картинка.правила-общие"));
}

// Presents the edit as a change to the requester's own photo and asks for a visible difference
// while pose, clothes and framing stay.
std::string image(const fs::path& state, std::string_view instruction) {
  return fmt::format(
      "This is my own photo. I want to see how I would look if: {}. \nMake this change clearly visible \u2014 a photo "
      "that comes back looking the same is not what I asked for. Show me that version of myself in the same room, "
      "same hair, same clothes, same pose and same framing. Photorealistic phone photo, natural uneven skin. {}",
      strip(instruction), prompts::text(state, "картинка.правила"));
}

// Builds a second-pass prompt for two images, the edited result first and the original face
// second. The body sentence guards the requested change; Unspecified and None add nothing.
std::string restore_face(std::string_view instruction, Тело body) {
  std::string_view keep;
  switch (body) {
    case Тело::Fuller: keep = " Do not slim me back down: keep the fuller, heavier body exactly as it is there."; break;
    case Тело::Slimmer: keep = " Do not make me heavier again: keep the slimmer body exactly as it is there."; break;
    case Тело::Swollen: keep = " Do not reduce the swelling or puffiness: keep it exactly as it is there."; break;
    case Тело::Unspecified:
    case Тело::None: break;
  }
  return fmt::format(
      "The first image is me after the change, the second image is my real face before it. The change I asked for "
      "is: {}. Keep everything about my body from the first image \u2014 the shape, weight and proportions there are the "
      "result I asked for and must stay exactly as they are.{} Change only who I am: give me back my own facial "
      "identity from the second image \u2014 same bone structure, same eye shape, same nose, same mouth, same brows, same "
      "age, same hair colour and hairstyle. Anything on my face that is part of the change above \u2014 puffiness, "
      "swelling, colour, skin texture \u2014 belongs to the first image and must stay. Keep the framing of the second "
      "image. Photorealistic phone photo, natural skin.",
      strip(instruction), keep);
}

// Style picks a fixed English tail; scene is stripped so the joining ". " is not doubled.
std::string frame_in(std::string_view scene, Стиль style) {
  std::string_view tail;
  switch (style) {
    case Стиль::Фото:
      tail =
          "Single still frame. Photographic, not illustrated: real surface texture with micro-detail, natural uneven "
          "colour, soft specular highlights on wet surfaces, shallow depth of field, physically plausible lighting. No "
          "smooth plastic CGI look, no flat even colour, no diagram, no cutaway labels, no text, no logos, no "
          "watermark.";
      break;
    case Стиль::Иллюстрация:
      tail =
          "Single still frame. Detailed medical illustration in the style of a modern anatomical atlas: accurate "
          "anatomy, clean readable shapes, soft volumetric shading, subtle translucency where structures lie under "
          "the skin, clearly separated structures, calm natural colours. A clean unlabelled image on a plain "
          "background, free of text, arrows and logos.";
      break;
    case Стиль::Визуализация:
      tail =
          "Single still frame. Human anatomy documentary visualization: the same transparent human anatomical model "
          "with semi-transparent skin revealing anatomically accurate structures inside, black studio background, "
          "volumetric lighting, scientific visualization, National Geographic documentary style, ultra-HD 8K, family "
          "safe, unlabelled image free of text and logos.";
      break;
  }
  return fmt::format("{}. {}", strip(scene), tail);
}

// Adds "Static camera." only when the motion does not mention "camera" in any case, so a requested
// camera move is not contradicted.
std::string animate(std::string_view motion) {
  std::string m = strip(motion);
  bool camera = unicode::lower(m).find("camera") != std::string::npos;
  return fmt::format(
      "{}. Only this changes; everything else in the frame stays still and exactly as in the source image, with the "
      "same shapes, colours, lighting, background and style.{} One continuous shot.",
      m, camera ? "" : " Static camera.");
}

// The sample is appended only when it has text after trimming, so no trailing space is left.
std::string footage(const fs::path& state, std::string_view motion) {
  std::string rules = prompts::text(state, "футаж.правила");
  std::string sample = prompts::text(state, "футаж.образец");
  std::string_view s = unicode::trim(sample);
  if (s.empty()) return fmt::format("{}. {}", strip(motion), rules);
  return fmt::format("{}. {} {}", strip(motion), rules, s);
}

std::string restyle(const fs::path& state, std::string_view instruction) {
  return fmt::format("{}. {}", strip(instruction), prompts::text(state, "переделка.правила"));
}

// Builds a comma-separated negative prompt from the general list plus the plan's avoid items.
// Items are dropped when empty, when the lowercased motion contains them, or when they repeat an
// earlier item case-insensitively; the first spelling and the order are kept. E.g. general "blur,
// text", avoid ["Text","smoke"] and motion "smoke rises" give "blur, text".
std::string footage_negative_for(const fs::path& state, std::string_view motion,
                                 const std::vector<std::string>& avoid) {
  std::vector<std::string> candidates;
  std::string general = prompts::text(state, "футаж.избегать");
  std::size_t start = 0;
  // The <= keeps the item after the last comma; an empty general text yields one empty candidate
  // that the loop below skips.
  while (start <= general.size()) {
    std::size_t end = general.find(',', start);
    if (end == std::string::npos) end = general.size();
    candidates.emplace_back(unicode::trim(std::string_view(general).substr(start, end - start)));
    start = end + 1;
  }
  for (const auto& a : avoid) candidates.emplace_back(unicode::trim(a));
  std::string lower_motion = unicode::lower(motion);
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    std::string l = unicode::lower(c);
    if (lower_motion.find(l) != std::string::npos) continue;
    if (std::find(kept_lower.begin(), kept_lower.end(), l) != kept_lower.end()) continue;
    kept.push_back(c);
    kept_lower.push_back(std::move(l));
  }
  return fmt::format("{}", fmt::join(kept, ", "));
}

// Replaces listed words with clinical terms, in lowercase and with a capital first letter, then
// appends a neutral medical-illustration note. Longer phrases come first so "rectal and anal
// canal" is replaced whole before "anal canal" can match inside it; matching is by substring, so
// "torn" also changes inside other words.
std::string softer(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kWords{{
      {"rectal and anal canal", "anorectal canal"},
      {"anal canal", "anorectal canal"},
      {"rectum", "rectal segment"},
      {"rupture", "mucosal tear"},
      {"torn", "with a mucosal tear"},
      {"wound", "tissue defect"},
      {"bleeding", "haemorrhagic"},
      {"blood", "haemorrhage"},
      {"gore", "haemorrhagic tissue"},
  }};
  std::string out(text);
  for (const auto& [from, to] : kWords) {
    replace_all(out, from, to);
    std::string capital(from);
    // Only the first byte is uppercased, which suits these ASCII words; fully uppercase forms are
    // not matched.
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    replace_all(out, capital, to);
  }
  return out + ". Medical illustration style, anatomical atlas, clinical and neutral.";
}

}  // namespace dedivu_duze::guestprompt
