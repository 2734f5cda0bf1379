// The English prompts of the image and video models, and the Russian request
// that asks the agent for a scenario.
#include "zizada_vazuvora/scenario/prompt.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace zizada_vazuvora::script {

namespace {

// Every prompt part passes through this, so a field of only spaces, tabs or line feeds counts as
// empty and `sentences` drops it.
std::string_view trim(std::string_view s) { return common::unicode::trim(s); }

// The request's opening line and its fixed lines after the duration line; a
// model reads them, so every byte counts.
constexpr std::string_view kDirector =
    "Ты режиссёр коротких вертикальных роликов. Не «опиши картинки» — сними сцену: у тебя есть герой, место, конфликт и полминуты, чтобы зритель не пролистал.";
// Each element is appended after a line feed, so an empty one is a blank line. With the three line
// feeds before the duration line, a bare request has 3 + 21 = 24 line feeds and none at the end.
constexpr std::string_view kRest[] = {
    "",
    "Как думает режиссёр:",
    "— первые полторы секунды решают всё: в кадре-зацепке должно происходить действие, а не стоять красивая картинка;",
    "— крупности чередуются. Три общих плана подряд усыпляют, три крупных — душат: деталь после общего читается как акцент, общий после крупного — как выдох;",
    "— движение камеры оправдано событием. Наезд подчёркивает решение, отъезд открывает обстоятельства, статика даёт рассмотреть; движение «просто чтобы двигалось» выглядит как реклама мебели;",
    "— свет это настроение, а не освещённость: жёсткий контровой и мягкий рассеянный рассказывают разное об одном и том же лице;",
    "— каждый кадр меняет положение дел. Кадр, после которого ничего не изменилось, вырезают первым.",
    "",
    "Верни только JSON без пояснений:",
    "{\"title\":\"…\",\"logline\":\"о чём это одной фразой\",\"style\":{\"look\":\"жанр и фактура\",\"palette\":\"цвет и свет всего ролика\",\"camera\":\"оптика: фокусное, глубина, характер съёмки\",\"avoid\":\"чего в кадре быть не должно\"},\"character\":{\"name\":\"…\",\"appearance\":\"внешность подробно\",\"wardrobe\":\"одежда\"},\"shots\":[{\"beat\":\"hook|build|turn|payoff|ad\",\"action\":\"что происходит, с глаголом\",\"shot_size\":\"extreme close-up|close-up|medium shot|wide shot|over the shoulder\",\"camera\":\"движение: slow push in, handheld follow, static…\",\"light\":\"свет этой сцены\",\"eyeline\":\"куда смотрит герой\",\"who\":[\"кто в кадре, именами из character/characters\"],\"caption\":\"титр по-русски\",\"seconds\":4,\"end\":\"каким состоянием фрагмент кончается\",\"continuity\":\"что совпадает с предыдущим кадром: место, реквизит, время суток\"}]}",
    "",
    "Требования:",
    "— по-русски пиши только caption: это титр на экране. Всё остальное, включая внешность и одежду героя, — по-английски: эти строки читает видеомодель, и на русском она рисует не то;",
    "— action — действие, а не описание картинки: «she pours coffee, steam rises», а не «кофе на столе»;",
    "— герой один и тот же во всех кадрах, внешность опиши один раз в character и не меняй;",
    "— continuity заполняй у каждого кадра кроме первого: без этого кадры не склеятся;",
    "— первый кадр — beat=\"hook\": он решает, будут ли смотреть дальше;",
    "— end — по желанию: чем кадр кончается, одной фразой по-английски; видеомодель получает его подсказкой к движению;",
    "— seconds у каждого кадра — от 3 до 10: короче трёх видеомодель не снимает, а один план дольше десяти зритель доматывает;",
    "— who заполняй, когда героев больше одного: иначе непонятно, кто в кадре;",
    "— история должна разрешаться, а не обрываться.",
};

// The parts that are not empty, joined by ". ".
std::string sentences(const std::vector<std::string_view>& parts) {
  // Parts are not trimmed here, so callers trim first; a part of spaces is not empty and would
  // stay. Example: {"", "a", "b"} gives "a. b", and all-empty parts give "".
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ". ";
    out += p;
  }
  return out;
}

}  // namespace

// The still's prompt is built in order: who is on screen, the shot's own fields, the scenario's
// palette, look and lens, and a fixed closing sentence. The shot's camera movement and caption are
// not used, and the style's avoid is not used either. The closing sentence says vertical 9:16
// whatever the scenario's aspect.
std::string Script::frame_prompt_at(std::size_t i) const {
  // An index past the last shot, or a scenario without shots, gives an empty prompt.
  if (i >= shots.size()) return "";
  const Shot& shot = shots[i];
  // A hero may have a blank name; the sentence still stands for the pictures
  // that the still is given, so presence goes by the heroes, not by their names.
  const auto shown = on_screen(i);
  std::string heroes;
  // Names join with ", " even when blank, so a blank first name still leaves its separator, as in
  // "(, Anna)".
  for (std::size_t n = 0; n < shown.size(); ++n) {
    if (n > 0) heroes += ", ";
    heroes += trim(shown[n]->name);
  }
  const std::string reference =
      shown.empty() ? ""
                    : fmt::format(
                          "The characters shown in the reference images ({}) are in this scene, keeping their "
                          "exact faces, hair, skin and clothing",
                          heroes);
  // Always present: a blank action still gives "Scene: ", so the prompt reads "Scene: . " before
  // the closing sentence.
  const std::string scene = fmt::format("Scene: {}", trim(shot.action));
  const std::string_view continuity = trim(shot.continuity);
  const std::string place = continuity.empty() ? "" : fmt::format("Location and time: {}", continuity);
  return sentences({reference, scene, trim(shot.eyeline), trim(shot.shot_size), place, trim(shot.light),
                    trim(style.palette), trim(style.look), trim(style.camera),
                    "A single still frame of a film, vertical 9:16"});
}

// The video model's prompt: action, eyeline and a camera movement, then a fixed sentence; light,
// shot size and continuity are left out. An out-of-range index gives "".
std::string Script::motion_prompt(std::size_t i) const {
  if (i >= shots.size()) return "";
  const Shot& shot = shots[i];
  std::string_view camera = trim(shot.camera);
  // A shot without its own movement borrows the style's camera line. For example, camera " \t "
  // with style camera " 35mm, static " gives "he runs. 35mm, static. …".
  if (camera.empty()) camera = trim(style.camera);
  return sentences({trim(shot.action), trim(shot.eyeline), camera, "natural motion, the scene stays as shown"});
}

// Both the single hero and each listed hero are matched against the cards by `same_hero`.
// Unmatched heroes and every shot's `who` stay as they were.
Script Script::with_cast_from(const std::vector<Character>& cards) const {
  Script out = clone();
  auto replace = [&](Character& hero) {
    for (const Character& card : cards)
      if (same_hero(hero.name, card.name)) {
        // The whole card replaces the hero, name spelling included. The first match ends the
        // search, so a later card for the same hero is never used.
        hero = card;
        return;
      }
  };
  if (out.character) replace(*out.character);
  for (Character& hero : out.characters) replace(hero);
  return out;
}

Script Script::with_style_from(const Style& world) const {
  Script out = clone();
  auto take = [](std::string& own, const std::string& theirs) {
    // A taken value is stored trimmed, while a kept own value keeps its spaces. For example, world
    // "  noir " becomes "noir", and world "   " leaves " own palette " as it is.
    if (std::string_view t = trim(theirs); !t.empty()) own = t;
  };
  take(out.style.look, world.look);
  take(out.style.palette, world.palette);
  take(out.style.camera, world.camera);
  take(out.style.avoid, world.avoid);
  return out;
}

// Of the ad, only product, claim and cta reach the text; the placement does not.
std::string request(const Brief& brief) {
  std::string out(kDirector);
  out += "\n\nТема: ";
  // The topic is appended raw, neither trimmed nor formatted, so its spaces, braces and line feeds
  // reach the request unchanged.
  out += brief.topic;
  out += '\n';
  // A blank world adds nothing. Otherwise its trimmed text goes in as a format argument, so braces
  // in it stay literal, and the block sits between the topic and the duration line.
  if (std::string_view world = trim(brief.world); !world.empty())
    fmt::format_to(std::back_inserter(out),
                   "\n{}\nЭто серия в существующем мире. Бери героев отсюда и продолжай                  историю, а не "
                   "начинай заново.\n\n",
                   world);
  fmt::format_to(std::back_inserter(out), "Хронометраж: около {} секунд, кадров {}\u2013{}.", brief.seconds,
                 brief.min_shots, brief.max_shots);
  // The ad block goes right after the duration line, on a line of its own.
  if (brief.ad)
    fmt::format_to(std::back_inserter(out),
                   "\nРекламная вставка обязательна: продукт «{}», одно обещание «{}», призыв «{}». Она должна быть "
                   "частью истории, а не приклеена в конец: зритель отматывает ровно то, что выглядит как реклама. "
                   "Кадр с beat=\"ad\".",
                   brief.ad->product, brief.ad->claim, brief.ad->cta);
  for (std::string_view line : kRest) {
    out += '\n';
    out += line;
  }
  return out;
}

}  // namespace zizada_vazuvora::script
