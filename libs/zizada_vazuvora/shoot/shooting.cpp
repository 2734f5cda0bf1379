/*
 * Runs one shoot through its plot card and anchor-still stages, one step per call of `шаг`, which
 * dispatches on the stored stage. Each stage works on the in-memory record `ход_` and saves it
 * with the merging save against `база_`. When that save reports an answer's change, the step ends
 * with Дальше so the next step acts on it; otherwise the step may put a question through
 * `спросить`. `нарисовать` builds an anchor prompt from hero portraits, an earlier shot of the
 * same place and the owner's correction. It numbers a batch past the highest kept variant, takes
 * up open paid tickets, submits the rest and collects what came out. A paid request's ticket is
 * let go only once the saved record holds its picture.
 */
#include "zizada_vazuvora/shoot/shooting.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "common/unicode_case.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/fetch.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/video/voice.hpp"

namespace zizada_vazuvora::shoot {

namespace json = common::json;
namespace unicode = common::unicode;
using video::Error;

namespace {

// Passed as the price of every portrait and variant request submitted or taken up here.
constexpr double kStill = 0.03;  // dollars per still, variant or portrait

// An owning copy of the trimmed view, for use in formats and comparisons.
std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// The one-based, zero-padded shot number used in anchor file names: k = 0 gives "01", k = 11 gives
// "12"; from k = 99 on it has three digits.
std::string nn(std::size_t k) { return fmt::format("{:02}", k + 1); }

// The variant number in a kept picture's file name "{NN}-в{v}.jpg"; 0 when
// the name has no such number.
std::uint64_t variant_number(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string mark = "-в";
  const auto at = name.find(mark);
  if (at == std::string::npos) return 0;
  const char* begin = name.data() + at + mark.size();
  const char* end = name.data() + name.size();
  std::uint64_t v = 0;
  // Only the first "-в" in the name counts. At least one digit must follow it, and the rest must
  // be exactly ".jpg": "01-в12.jpg" gives 12, while "01-в12.png" and "01-в.jpg" give 0.
  auto [rest, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || rest == begin || std::string_view(rest, end - rest) != ".jpg") return 0;
  return v;
}

// Turns a filesystem failure into video::Error::io, so callers of the stages see one error type.
void make_folder(const fs::path& dir) {
  try {
    common::files::ensure_dir(dir);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
}

}  // namespace

std::string кто_в_кадре(const script::Script& s, std::size_t index) {
  std::string out;
  for (const script::Character* c : s.on_screen(index)) {
    if (!out.empty()) out += ", ";
    out += unicode::trim(c->name);
  }
  return out.empty() ? "без героев" : out;
}

// `k` must be a valid shot index; `shots.at` throws std::out_of_range otherwise. `shown` is only
// printed as the count of variants offered.
std::string вопрос_опоры(const script::Script& s, std::size_t k, std::size_t shown) {
  const script::Shot& shot = s.shots.at(k);
  std::string text = fmt::format("Кадр {} из {} · {} · {} с", k + 1, s.shots.size(), кто_в_кадре(s, k), shot.seconds);
  const std::string caption = trimmed(shot.caption);
  if (!caption.empty()) text += fmt::format("\n«{}»", caption);
  text += fmt::format("\n\nКакую опору оживлять? Вариантов: {}. «Поправить» — скажете словами, что изменить.", shown);
  return text;
}

// Deterministic: the same id, shot and variant number always give the same seed, so `input(v)`
// rebuilt in a later run equals the one first sent as long as the prompt is unchanged. Masking to
// 31 bits keeps the value non-negative as a signed 32-bit number.
std::uint32_t зерно(std::string_view id, std::size_t k, std::uint64_t v) {
  return static_cast<std::uint32_t>(common::fnv1a64(fmt::format("{}:{}:{}", id, k, v)) & 0x7fffffffu);
}

// `ход_` is copied from `ход` before `база_` moves from it; this relies on `ход_` being declared
// before `база_`, since members are initialised in declaration order.
Съёмка::Съёмка(Ход ход, fs::path folder, std::string key, const Среда& среда, const video::Models& models,
               Зритель& viewer, const script::Script& scenario, const world::World* world)
    : ход_(ход),
      база_(std::move(ход)),
      folder_(std::move(folder)),
      key_(std::move(key)),
      среда_(среда),
      models_(models),
      viewer_(viewer),
      scenario_(scenario),
      world_(world) {}

// Merges the current record into what lies in `folder_`, with `база_` as the base; true means an
// answer written meanwhile was taken in.
bool Съёмка::сохранить() { return shoot::сохранить(folder_, ход_, база_, *среда_.clock); }

// Each code is wrapped with the shoot id and the current `вопрос`, so this must run after
// `спросить` has raised the number. Otherwise the buttons would carry the previous question's
// number.
Ряды Съёмка::кнопки(const Кнопки& rows) const {
  Ряды out;
  for (const auto& row : rows) {
    auto& made = out.emplace_back();
    for (const auto& [label, code] : row) made.emplace_back(label, кнопка(ход_.id, ход_.вопрос, code));
  }
  return out;
}

bool Съёмка::спросить(std::string_view text, const Кнопки& rows) {
  // Raised before the buttons are built, so the callbacks name the question being asked now.
  ++ход_.вопрос;
  const Ряды buttons = кнопки(rows);
  // `ждём` is saved before sending, so the record on disk already waits when the viewer delivers
  // the question and an answer can land at once.
  ход_.ждём = true;
  if (сохранить()) {
    // An answer came first: this question is not sent, and nothing waits for it.
    ход_.ждём = false;
    сохранить();
    return false;
  }
  // On a refusal `вопрос` stays raised, `ждём` is cleared and saved, and the error is rethrown as
  // not-delivered.
  try {
    viewer_.спросить(text, buttons);
  } catch (const std::runtime_error& e) {
    ход_.ждём = false;
    сохранить();
    throw Error::not_delivered(e.what());
  }
  // Marked only after the viewer accepted the question.
  отметить_вопрос(folder_, ход_.id, ход_.вопрос);
  return true;
}

void Съёмка::переспросить() {
  // The stage asks as it did, and its raise brings `вопрос` back to the
  // number the stored record waits on; the save then finds nothing changed.
  ход_.ждём = false;
  --ход_.вопрос;
}

// A waiting shoot does no work and saves nothing; the runner is told a person is being waited on.
Итог Съёмка::шаг() {
  if (ход_.ждём) return {Итог::Вид::Спросил};
  switch (ход_.этап) {
    case Этап::Сюжет: return сюжет();
    case Этап::Опоры: return опоры();
    case Этап::Оживление: return оживление();
    case Этап::Приёмка: return приёмка();
    case Этап::Монтаж: return монтаж();
    case Этап::Готово:
      // A finished shoot is not stepped again; the message names the reel's path.
      throw Error::other(
          fmt::format("ролик «{}» уже снят: {}", scenario_.title, common::files::display(folder_ / layout::kРолик)));
    case Этап::Отменён: return {Итог::Вид::Отменён};
  }
  // Reached only for a stage value outside the enumerators.
  return {Итог::Вид::Отменён};
}

Итог Съёмка::сюжет() {
  // In Сам mode only one variant per shot is priced.
  const bool one = ход_.режим == Режим::Сам;
  const Смета cost = оценка(scenario_, models_, one);
  std::uint64_t seconds = 0;
  // Summed in 64 bits, so many long shots cannot overflow the total.
  for (const auto& shot : scenario_.shots) seconds += shot.seconds;

  std::string text = fmt::format("🎬 «{}»", trimmed(scenario_.title));
  const std::string logline = trimmed(scenario_.logline);
  if (!logline.empty()) text += "\n" + logline;
  text += fmt::format("\n\n{} кадров · {} с · около {:.2f} $\n", scenario_.shots.size(), seconds, cost.долларов);
  for (std::size_t i = 0; i < scenario_.shots.size(); ++i) {
    const script::Shot& shot = scenario_.shots[i];
    text += fmt::format("\n{}. {} · {} с", i + 1, кто_в_кадре(scenario_, i), shot.seconds);
    const std::string caption = trimmed(shot.caption);
    if (!caption.empty()) text += fmt::format(" · «{}»", caption);
    // The action is cut to 140 characters, not bytes; the tests check this with a two-byte letter.
    text += "\n   " + unicode::head(unicode::trim(shot.action), 140);
  }
  Кнопки rows;
  // The mode is still unchosen, so the card offers the two modes. Once it is chosen, code "m" only
  // moves on.
  if (!ход_.режим) {
    text += fmt::format(
        "\n\nВручную — пришлю по {} варианта опоры на каждый кадр, вы выбираете, согласуете оживление и принимаете "
        "каждый снятый кадр. Сам — сниму без остановок и пришлю готовый ролик.",
        std::max(1u, models_.variants));
    rows = {{{"✋ Вручную: утверждаю шаги", "m"}, {"⚡ Сам, без остановок", "a"}},
            {{"✏ Поправить сюжет", "f"}, {"✖ Отмена", "x"}}};
  } else {
    text += "\n\nДальше — опорные кадры: пришлю варианты первого.";
    rows = {{{"▶ Дальше: опорные кадры", "m"}}, {{"✏ Поправить сюжет", "f"}, {"✖ Отмена", "x"}}};
  }
  // False means an answer was merged instead of this question being sent; Дальше lets the next
  // step act on it.
  if (!спросить(text, rows)) return {Итог::Вид::Дальше};
  return {Итог::Вид::Спросил};
}

Итог Съёмка::опоры() {
  // Voicing is done once per shoot. If the save after it takes an answer, the step ends there.
  if (!ход_.озвучено) {
    video::озвучить(среда_, scenario_, folder_);
    ход_.озвучено = true;
    if (сохранить()) return {Итог::Вид::Дальше};
  }
  const std::size_t shots = scenario_.shots.size();
  const std::size_t k = ход_.кадр;
  // Past the last shot, the stage moves on to animation.
  if (ход_.кадр >= shots) {
    ход_.этап = Этап::Оживление;
    сохранить();
    return {Итог::Вид::Дальше};
  }
  // Sizes the per-shot vectors to the shot count, so the `[k]` indexing below stays in range.
  ход_.выровнять(shots);
  // A shot whose anchor is already chosen is skipped.
  if (ход_.выбрано[k]) {
    ход_.кадр = k + 1;
    сохранить();
    return {Итог::Вид::Дальше};
  }
  const bool auto_mode = ход_.режим == Режим::Сам;
  // A shot is drawn when it has no variants yet or when the owner asked for more.
  if (ход_.варианты[k].empty() || ход_.ещё) {
    const std::size_t n = auto_mode ? 1 : std::max(1u, models_.variants);
    // Taken before drawing, so a correction that changes during the batch can be detected after
    // the save.
    const std::string correction = trimmed(ход_.поправки[k]);
    std::vector<Картинка> drawn = нарисовать(k, n);
    // `пачка` records how many pictures this batch produced; it decides how many of the latest
    // variants are shown and offered.
    ход_.пачка = drawn.size();
    for (const auto& p : drawn) ход_.варианты[k].push_back(p);
    ход_.ещё = false;
    const bool answered = сохранить();
    // Only a variant that the saved record holds lets its paid request go; one
    // that the merge gave way on is taken up again, unpaid, by the next batch
    // of the same numbers.
    for (const auto& p : drawn)
      if (k < ход_.варианты.size() &&
          std::find(ход_.варианты[k].begin(), ход_.варианты[k].end(), p) != ход_.варианты[k].end())
        отпустить(билет(p.файл));
    if (answered) {
      // A correction that came while the batch was drawn asks for another
      // batch; its own `ещё` may read as unchanged when the batch was asked
      // for already, so the changed correction says it.
      if (ход_.этап == Этап::Опоры && k < ход_.поправки.size() && trimmed(ход_.поправки[k]) != correction &&
          !ход_.ещё) {
        ход_.ещё = true;
        сохранить();
      }
      return {Итог::Вид::Дальше};
    }
  }
  const auto& variants = ход_.варианты[k];
  // The latest `пачка` variants are shown, at least one and never more than exist. For example,
  // `пачка` 4 with 6 variants shows variants 3 to 6 of the list.
  const std::size_t shown = std::max<std::size_t>(1, std::min<std::uint64_t>(ход_.пачка, variants.size()));
  if (auto_mode) {
    // On its own the shoot takes the last variant, so a shot with variants already stored is
    // chosen without drawing.
    ход_.выбрано[k] = variants.back();
    ход_.кадр = k + 1;
    сохранить();
    return {Итог::Вид::Дальше};
  }
  std::vector<fs::path> files;
  for (std::size_t i = variants.size() - shown; i < variants.size(); ++i) files.push_back(variants[i].файл);
  // A refused album throws after the batch was saved, so the next step shows the same variants
  // without paying again.
  try {
    viewer_.картинки(fmt::format("Кадр {} из {}: варианты опоры", k + 1, shots), files);
  } catch (const std::runtime_error& e) {
    throw Error::not_delivered(e.what());
  }
  Кнопки rows(1);
  // Button codes "1" to "shown" count within the shown set, not within all variants of the shot.
  for (std::size_t j = 1; j <= shown; ++j) rows[0].emplace_back(клавиша(j), std::to_string(j));
  rows.push_back({{"🔄 Ещё варианты", "r"}, {"✏ Поправить", "f"}});
  rows.push_back({{"✖ Отмена", "x"}});
  if (!спросить(вопрос_опоры(scenario_, k, shown), rows)) return {Итог::Вид::Дальше};
  return {Итог::Вид::Спросил};
}

// Outside a world, a hero's portrait is made once per shoot folder and then reused from the link
// file stored next to the picture.
std::string Съёмка::портрет(const script::Character& hero) {
  const fs::path dir = folder_ / layout::kГерои;
  make_folder(dir);
  // The longest name of a hero here is "{slug}.ссылка" or "{slug}.запрос"
  // while its temporary sibling is written ("{slug}.jpg.часть" is shorter).
  const std::string slug = video::slug(hero.name,
                                       std::string_view(".запрос").size() + common::files::kTemporarySuffixMax);
  const fs::path image = dir / (slug + ".jpg");
  const fs::path link = dir / (slug + ".ссылка");
  std::error_code ec;
  // The stored URL is reused only when the picture exists and the link reads non-blank; otherwise
  // a new portrait is requested and paid for.
  if (fs::is_regular_file(image, ec)) {
    std::optional<std::string> kept;
    try {
      kept = common::files::read_if_exists(link);
    } catch (const std::system_error&) {
      // An unreadable link file is as good as none: the portrait is made again.
    }
    if (kept && !unicode::blank(*kept)) return trimmed(*kept);
  }
  const std::string prompt = fmt::format(
      "Portrait of {}: {}, wearing {}. Front view, head and shoulders, neutral grey background, soft even light, "
      "photorealistic. {}",
      trimmed(hero.name), trimmed(hero.appearance), trimmed(hero.wardrobe), trimmed(scenario_.style.look));
  // Portraits have a fixed portrait-oriented size, independent of the scenario's aspect.
  const json::Json input{{"prompt", prompt}, {"image_size", {{"width", 1536}, {"height", 2048}}}, {"num_images", 1}};
  const fs::path ticket_file = dir / (slug + ".запрос");
  Заказ order{поставить(среда_.fal, key_, models_.text_to_image, input, fmt::format("портрет героя «{}»", hero.name),
                        kStill, ticket_file),
              ticket_file, image};
  // One order, so the single outcome is at index 0.
  Исход got = получить(среда_, key_, {order}).at(0);
  if (!got.ok()) throw *got.error;
  try {
    // The link is written atomically after the image arrived. Its presence together with the
    // picture is what the reuse check above reads.
    common::files::write_atomic(link, got.url);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  // The ticket is let go only once the link is on disk.
  отпустить(ticket_file);
  return got.url;
}

std::vector<Картинка> Съёмка::нарисовать(std::size_t k, std::size_t n) {
  const script::Shot& shot = scenario_.shots.at(k);
  std::vector<std::string> urls, sentences;
  // URLs and sentences are added in step, so each "Image N" sentence is numbered by its URL's
  // position (count before the push, plus one).
  auto add = [&](std::string url, std::string sentence) {
    urls.push_back(std::move(url));
    sentences.push_back(std::move(sentence));
  };

  // Who is on screen, as their pictures show them.
  const auto heroes = scenario_.on_screen(k);
  std::vector<std::string> names;
  for (const script::Character* hero : heroes) {
    const std::string name = trimmed(hero->name);
    names.push_back(name);
    // Inside a world, a hero gets a reference only when the world has a portrait; a sheet is added
    // only after a portrait. Outside a world, `портрет` may make and pay for one.
    if (world_) {
      if (auto url = world_->portrait_url(hero->name)) {
        add(*url, fmt::format("Image {} is the portrait of {}", urls.size() + 1, name));
        if (auto sheet = world_->sheet_url(hero->name))
          add(*sheet, fmt::format("Image {} is the character sheet of {}: the same person from several angles",
                                  urls.size() + 1, name));
      }
    } else {
      add(портрет(*hero), fmt::format("Image {} is the portrait of {}", urls.size() + 1, name));
    }
  }

  // The place, from the nearest earlier shot of the same label.
  const std::string label = unicode::lower(unicode::trim(shot.continuity));
  if (k > 0 && !label.empty()) {
    std::optional<std::size_t> ref;
    // Scans backwards, so the nearest earlier shot with the label wins.
    for (std::size_t i = k; i-- > 0;) {
      if (unicode::lower(unicode::trim(scenario_.shots[i].continuity)) == label) {
        ref = i;
        break;
      }
    }
    // With no match, an unlabeled previous shot stands in. For labels {"a", "", "b"} and k = 2,
    // shot 1 is taken; for {"", "a", "b"} nothing is taken.
    if (!ref && unicode::trim(scenario_.shots[k - 1].continuity).empty()) ref = k - 1;
    // The referenced shot is used only if it already has a chosen anchor.
    if (ref && *ref < ход_.выбрано.size() && ход_.выбрано[*ref]) {
      add(ход_.выбрано[*ref]->url,
          fmt::format("Image {} is the previous shot in the same place: take only its location, light and time of "
                      "day, do not copy its people or its composition",
                      urls.size() + 1));
    }
  }

  std::string names_joined;
  for (const auto& name : names) names_joined += (names_joined.empty() ? "" : " and ") + name;
  sentences.push_back(names.empty() ? std::string("No people from the images appear in this frame")
                                    : fmt::format("Only {} appear in this frame, with exactly the faces, hair and "
                                                  "clothes from their images",
                                                  names_joined));
  std::string prompt = fmt::format("{}. {}", fmt::join(sentences, ". "), scenario_.frame_prompt_at(k));
  const std::string correction = k < ход_.поправки.size() ? trimmed(ход_.поправки[k]) : std::string();
  if (!correction.empty()) prompt += ". Director's correction, follow it exactly: " + correction;

  json::Json base{{"prompt", prompt}, {"image_size", размер(scenario_.aspect)}, {"num_images", 1}};
  // Any reference image switches to the edit model; with none, text to image is used and no
  // `image_urls` key is sent.
  const std::string& model = urls.empty() ? models_.text_to_image : models_.edit;
  if (!urls.empty()) base["image_urls"] = urls;

  const fs::path dir = folder_ / layout::kОпоры;
  make_folder(dir);

  // Numbered on from the highest kept variant, so a batch never writes over a
  // kept picture even when an earlier batch lost one.
  std::vector<std::uint64_t> kept;
  if (k < ход_.варианты.size())
    for (const auto& p : ход_.варианты[k]) kept.push_back(variant_number(p.файл));
  // For example, kept variants numbered {1, 3} give m = 3, so a batch of three is numbered 4 to 6
  // and variant 3's picture is never written over.
  const std::uint64_t m = kept.empty() ? 0 : *std::max_element(kept.begin(), kept.end());

  struct Вариант {
    std::uint64_t v;
    std::optional<Error> failed;
    // Meaningful only for a variant that reached `batch`; a failed submission leaves it at 0.
    std::size_t order = 0;  // index in `batch`
  };
  std::vector<Вариант> variants;
  std::vector<Заказ> batch;
  auto input = [&](std::uint64_t v) {
    json::Json out = base;
    out["seed"] = зерно(ход_.id, k, v);
    return out;
  };
  auto note = [&](std::uint64_t v) {
    return fmt::format("опора кадра {} ролика «{}», вариант {}", k + 1, scenario_.title, v);
  };
  // For example, shot 0, variant 4 gives "01-в4.запрос" and "01-в4.jpg".
  auto ticket_file = [&](std::uint64_t v) { return dir / fmt::format("{}-в{}.запрос", nn(k), v); };
  auto target = [&](std::uint64_t v) { return dir / fmt::format("{}-в{}.jpg", nn(k), v); };

  // A variant paid for whose picture did not come (its download failed while
  // others of its batch arrived) keeps its ticket under a number the new
  // variants do not reach: taken up unpaid, it joins this batch. A ticket of
  // a kept picture, or of another request (the prompt corrected since), is
  // let be.
  for (const std::uint64_t v : открытые(dir, nn(k) + "-в")) {
    // Numbers in this batch's range are left to the loop below, which submits them under the same
    // ticket files. Numbers of kept pictures are not taken up again.
    if ((v > m && v <= m + n) || std::find(kept.begin(), kept.end(), v) != kept.end()) continue;
    // Yields nothing for a ticket that is not taken up, and that variant is then left out.
    if (auto t = поднять(среда_.fal, model, input(v), note(v), kStill, ticket_file(v))) {
      variants.push_back({v, std::nullopt, batch.size()});
      batch.push_back({std::move(*t), ticket_file(v), target(v)});
    }
  }
  // A failed submission is recorded as a failed variant with no place in `batch`, and the
  // remaining variants are still submitted.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = m + 1 + i;
    try {
      fal::Ticket t = поставить(среда_.fal, key_, model, input(v), note(v), kStill, ticket_file(v));
      variants.push_back({v, std::nullopt, batch.size()});
      batch.push_back({std::move(t), ticket_file(v), target(v)});
    } catch (const Error& e) {
      variants.push_back({v, e});
    }
  }
  // Sorting by number puts taken-up older variants before the new ones, so the result comes out in
  // variant order; stable_sort keeps equal numbers in their order.
  std::stable_sort(variants.begin(), variants.end(), [](const Вариант& a, const Вариант& b) { return a.v < b.v; });

  // Outcomes are index-aligned with `batch`, which is what `order` points into.
  const std::vector<Исход> outcomes = получить(среда_, key_, batch);
  std::vector<Картинка> out;
  std::optional<Error> first;
  for (auto& variant : variants) {
    if (!variant.failed) {
      const Исход& got = outcomes.at(variant.order);
      if (got.ok()) {
        out.push_back({batch[variant.order].target, got.url});
        continue;
      }
      variant.failed = *got.error;
    }
    common::out::line("кадр {}: вариант {} не вышел: {}", k + 1, variant.v, variant.failed->what());
    // The error thrown when nothing came out is the first failure in variant order.
    if (!first) first = *variant.failed;
  }
  if (out.empty()) {
    if (first) throw *first;
    throw Error::other(fmt::format("кадр {}: ни один вариант не вышел", k + 1));
  }
  return out;
}

}  // namespace zizada_vazuvora::shoot
