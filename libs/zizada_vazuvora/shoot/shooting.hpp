// A shoot at work: the runner builds a `Съёмка` from the stored `Ход` and
// calls `шаг` until it is told to stop. One step does the work of the current
// stage and saves; then it asks to be called again, or puts a question to the
// owner through the viewer and reports that the shoot waits for a person.
//
// Every save is the merging save of the shoot state: what an answer wrote
// while the step worked is kept, and a step whose save took something of an
// answer ends there (continue), so the next step acts on what the answer
// asked. A step that fails throws video::Error; what was saved before stays.
//
// The stages built here are the plot card (`Сюжет`), the anchor stills
// (`Опоры`), and the two final ones; the animation (`Оживление`) and the
// acceptance (`Приёмка`) are in animation.cpp, the montage (`Монтаж`) in
// montage.cpp. One runner thread steps a shoot, under the shoot's runner lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/reel.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace zizada_vazuvora::world {
struct World;
}

namespace zizada_vazuvora::shoot {

// What one step gives the runner.
struct Итог {
  enum class Вид { Дальше, Спросил, Отменён, Готово };
  Вид вид = Вид::Дальше;
  std::optional<video::Reel> ролик;  // with Готово
  bool operator==(const Итог&) const = default;
};

// Buttons as the stages make them: (label, code) in rows.
using Кнопки = std::vector<std::vector<std::pair<std::string, std::string>>>;

class Съёмка {
 public:
  // `ход` as read from `folder` (and aligned to the scenario's shots); it is
  // also the base of the merging save. The rest is borrowed and must outlive
  // the shoot. `world` is null for a shoot outside any world.
  Съёмка(Ход ход, fs::path folder, std::string key, const Среда& среда, const video::Models& models, Зритель& viewer,
         const script::Script& scenario, const world::World* world);

  // One step. Throws video::Error.
  Итог шаг();

  // Puts one question: raises `вопрос`, saves `ждём`, sends, and marks the
  // question sent (`отметить_вопрос`). Returns false
  // when the save took an answer's change: nothing is sent then, and `ждём`
  // is saved cleared again. A refusal
  // of the viewer clears `ждём` again and throws NotDelivered.
  bool спросить(std::string_view text, const Кнопки& rows);
  // For a shoot that waits on a question that never went out whole: the next
  // step puts the current question again, under the same number (nothing is
  // saved here; the stored record keeps waiting until it is asked).
  void переспросить();
  // The rows with callback data "reel:{id}:{вопрос}:{code}".
  Ряды кнопки(const Кнопки& rows) const;

  // Draws `n` new anchor variants of shot `k` (from 0), with the shot's
  // earlier paid variants whose pictures never came, taken up unpaid; the
  // pictures that came out, in variant order. Throws video::Error when none
  // did, or when what the batch needs first (folders, hero portraits) fails.
  std::vector<Картинка> нарисовать(std::size_t k, std::size_t n);

  const Ход& ход() const { return ход_; }

 private:
  Итог сюжет();
  Итог опоры();
  Итог оживление();
  Итог приёмка();
  Итог монтаж();
  // The merging save; true when an answer's change was taken.
  bool сохранить();
  // A hero's portrait URL for a shoot outside a world, made once.
  std::string портрет(const script::Character& hero);

  Ход ход_, база_;
  fs::path folder_;
  std::string key_;
  const Среда& среда_;
  const video::Models& models_;
  Зритель& viewer_;
  const script::Script& scenario_;
  const world::World* world_;
};

// The trimmed names of the heroes on screen in shot `index`, joined with
// ", "; "без героев" when there are none.
std::string кто_в_кадре(const script::Script& s, std::size_t index);
// The question under an album of `shown` variants of shot `k`.
std::string вопрос_опоры(const script::Script& s, std::size_t k, std::size_t shown);
// The name the owner is told of an image-to-video model: "Kling 3.0 Pro",
// "Seedance 2.0", "Veo 3.1", else "видеомоделью".
std::string видеомодель(std::string_view image_to_video);
// The clip request of shot `index` (from 0) animating the anchor at
// `anchor_url`: the motion prompt with the shot's end, the duration as text
// (its seconds within 3 to 15), no sound, the style's `avoid` before the
// fixed negative prompt.
common::json::Json клип(const script::Script& s, std::size_t index, const std::string& anchor_url);
// The seed of variant `v` of shot `k`: the low 31 bits of the 64-bit FNV-1a
// hash of "{id}:{k}:{v}".
std::uint32_t зерно(std::string_view id, std::size_t k, std::uint64_t v);

}  // namespace zizada_vazuvora::shoot
