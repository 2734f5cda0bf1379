#include "zizada_vazuvora/casting/pictures.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/out.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/fetch.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::casting {

namespace json = common::json;
using video::Error;

namespace {

constexpr std::string_view kStudio =
    " Full body, standing straight, facing the camera, arms relaxed. Plain light grey studio background, soft even "
    "studio light, photorealistic, sharp focus, 50mm lens. No text, no logos, no props.";

constexpr std::string_view kSheet =
    "Character turnaround reference sheet of this exact person from the image: five views side by side on one "
    "canvas - front, three-quarter, side profile, back, and a large close-up of the face. The same face, hair and "
    "clothes in every view. Plain light grey background, even studio light, photorealistic. No text, no labels, no "
    "numbers.";

json::Json input(std::string prompt, std::string_view aspect) {
  return json::Json{{"prompt", std::move(prompt)},
                    {"num_images", 1},
                    {"aspect_ratio", aspect},
                    {"resolution", "2K"},
                    {"output_format", "jpeg"}};
}

// The ticket and the picture of number `n` of a kind in the casting folder.
std::pair<fs::path, fs::path> files(const fs::path& folder, std::string_view kind, std::size_t n) {
  return {folder / layout::запрос(kind, n), folder / layout::картинка(kind, n)};
}

// n of a portrait variant's picture file.
std::optional<std::size_t> portrait_number(const Картинка& k) {
  return layout::номер(layout::kПортрет, k.файл.filename().string());
}

}  // namespace

std::string portrait_prompt(const script::Character& card, const Кастинг& к) {
  using common::unicode::trim;
  std::string p = fmt::format("Character reference photo of {}: {}.", trim(card.name), trim(card.appearance));
  if (auto w = trim(card.wardrobe); !w.empty()) p += fmt::format(" Wearing {}.", w);
  if (auto a = trim(к.about); !a.empty())
    p += fmt::format(" Most important, this overrides the description above: {}.", a);
  if (auto c = trim(к.поправка); !c.empty()) p += fmt::format(" Director's correction, follow it exactly: {}.", c);
  p += kStudio;
  return p;
}

std::string_view sheet_prompt() { return kSheet; }

std::size_t first_portrait(const Кастинг& к) {
  // The count is the floor: a kept picture whose name says nothing (a record
  // edited by hand) still holds a place.
  std::size_t highest = к.варианты.size();
  for (const auto& k : к.варианты)
    if (auto n = portrait_number(k)) highest = std::max(highest, *n);
  return highest + 1;
}

std::vector<Картинка> портреты(const shoot::Среда& среда, const std::string& key, const world::World& world,
                               const Кастинг& к, const fs::path& folder, std::size_t batch) {
  const auto card = world.character(к.герой);
  if (!card) throw Error::other(fmt::format("карточки героя «{}» больше нет в мире", к.герой));
  const std::string prompt = portrait_prompt(*card, к);
  const std::size_t first = first_portrait(к);

  // Every request is out before any is waited for, so the service draws them
  // side by side.
  struct Вариант {
    std::size_t n;
    std::optional<Error> error;
    std::size_t order = 0;  // its place in `orders` when submitted
  };
  std::vector<Вариант> variants;
  std::vector<shoot::Заказ> orders;
  const std::string model(kPortraitModel);
  auto note = [&](std::size_t n) { return fmt::format("портрет героя «{}», вариант {}", к.герой, n); };

  // A variant paid for whose picture did not come (its download failed while
  // others of its batch arrived) keeps its ticket under a number the new
  // variants do not reach: taken up unpaid, it joins this batch. A ticket of
  // a kept picture, or of another request (the card or the correction
  // changed since), is let be.
  for (const std::uint64_t n : shoot::открытые(folder, fmt::format("{}-", layout::kПортрет))) {
    if (n >= first && n < first + batch) continue;
    if (std::any_of(к.варианты.begin(), к.варианты.end(), [&](const Картинка& p) { return portrait_number(p) == n; }))
      continue;
    auto [ticket_file, target] = files(folder, layout::kПортрет, n);
    if (auto ticket = shoot::поднять(среда.fal, model, input(prompt, "2:3"), note(n), kPicturePrice, ticket_file)) {
      variants.push_back({n, std::nullopt, orders.size()});
      orders.push_back({std::move(*ticket), std::move(ticket_file), std::move(target)});
    }
  }
  for (std::size_t k = 0; k < batch; ++k) {
    const std::size_t n = first + k;
    auto [ticket_file, target] = files(folder, layout::kПортрет, n);
    Вариант v{n, std::nullopt, orders.size()};
    try {
      auto ticket = shoot::поставить(среда.fal, key, model, input(prompt, "2:3"), note(n), kPicturePrice, ticket_file);
      orders.push_back({std::move(ticket), std::move(ticket_file), std::move(target)});
    } catch (const Error& e) {
      v.error = e;
    }
    variants.push_back(std::move(v));
  }
  std::stable_sort(variants.begin(), variants.end(), [](const Вариант& a, const Вариант& b) { return a.n < b.n; });
  const auto got = shoot::получить(среда, key, orders);

  std::vector<Картинка> kept;
  std::optional<Error> first_error;
  for (auto& v : variants) {
    if (!v.error && !got[v.order].ok()) v.error = got[v.order].error;
    if (v.error) {
      common::out::line("портрет, вариант {}, не вышел: {}", v.n, v.error->what());
      if (!first_error) first_error = v.error;
      continue;
    }
    kept.push_back({orders[v.order].target, got[v.order].url});
  }
  if (kept.empty() && first_error) throw *first_error;
  return kept;
}

Картинка лист(const shoot::Среда& среда, const std::string& key, const Кастинг& к, const fs::path& folder) {
  if (!к.выбран) throw Error::other("портрет не выбран");
  auto body = input(std::string(kSheet), "16:9");
  body["image_urls"] = json::Json::array({к.выбран->url});
  auto [ticket_file, target] = files(folder, layout::kЛист, к.листы.size() + 1);
  auto ticket = shoot::поставить(среда.fal, key, std::string(kSheetModel), std::move(body),
                                 fmt::format("лист героя «{}»", к.герой), kPicturePrice, ticket_file);
  const auto got = shoot::получить(среда, key, {{std::move(ticket), ticket_file, target}});
  if (!got.front().ok()) throw *got.front().error;
  return {target, got.front().url};
}

}  // namespace zizada_vazuvora::casting
