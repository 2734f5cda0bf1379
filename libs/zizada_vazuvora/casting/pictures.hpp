// The two paid drawings of a hero casting: a batch of portrait variants drawn
// from the hero card, and a five-view character sheet drawn from the chosen
// portrait. Both go to the fal queue through ticket files in the casting
// folder (`shoot::поставить`, `забрать`), so a request paid for and cut short
// is taken up again by the next call with the same numbers instead of being
// paid anew, and both save their results into the casting folder. Neither
// reads nor writes the casting's record: the runner records what they return,
// and only once its save holds a picture does it let that picture's ticket go
// (`shoot::отпустить(shoot::билет(файл))`); until then a run that ends takes
// the fetched request up again unpaid.
//
// Numbers: a portrait batch continues after the highest portrait number kept
// in the record (read from the pictures' file names), so a variant that
// failed in an earlier batch never makes a new one overwrite a kept picture,
// and a variant paid for whose picture never came is taken up, unpaid, by the
// next batch, whose pictures it joins;
// a sheet is number (sheets kept) + 1, counted since the last portrait
// choice, so a new choice draws лист-1.jpg again over the older choice's one.
//
// Both block the calling thread, on which the submissions are made (the
// runner's spending task and ceiling belong to it); results are fetched by
// `shoot::получить`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/scenario/script.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"

namespace zizada_vazuvora::casting {

inline constexpr std::string_view kPortraitModel = "fal-ai/nano-banana-pro";
inline constexpr std::string_view kSheetModel = "fal-ai/nano-banana-pro/edit";
// What one portrait or sheet is priced at, in US dollars.
inline constexpr double kPicturePrice = 0.15;

// The portrait prompt of a hero card for a casting: the card's name and
// appearance, then the wardrobe, the casting's `about` and its correction
// when they are not blank (each trimmed), then the fixed studio text.
std::string portrait_prompt(const script::Character& card, const Кастинг& к);
// The sheet prompt, the same for every casting.
std::string_view sheet_prompt();

// The number the next portrait batch starts with.
std::size_t first_portrait(const Кастинг& к);

// Draws `batch` portrait variants of the casting's hero as the world's card
// describes it now, with the earlier paid variants whose pictures never came:
// every request submitted before any is waited for, then each fetched into
// портрет-{n}.jpg. A variant that fails prints "портрет, вариант {n}, не
// вышел: {e}" and is left out. Returns the kept pictures in variant order;
// throws video::Error: Other "карточки героя «{герой}» больше нет в мире"
// (nothing submitted) when the card is gone, else the first variant's error
// when none was kept.
std::vector<Картинка> портреты(const shoot::Среда& среда, const std::string& key, const world::World& world,
                               const Кастинг& к, const fs::path& folder, std::size_t batch);

// Draws the next sheet from the chosen portrait's URL into лист-{n}.jpg.
// Throws video::Error: Other "портрет не выбран" (nothing submitted) without
// a choice, else the submission's, the wait's or the download's error.
Картинка лист(const shoot::Среда& среда, const std::string& key, const Кастинг& к, const fs::path& folder);

}  // namespace zizada_vazuvora::casting
