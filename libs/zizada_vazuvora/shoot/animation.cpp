// The animation and acceptance stages of a shoot: every chosen anchor turned
// into a clip on the image-to-video model, then every clip not yet accepted
// sent to the owner with an accept and a reshoot button.
#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/shoot/fetch.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/shooting.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::shoot {

namespace json = common::json;
namespace unicode = common::unicode;
using video::Error;

namespace {

constexpr std::string_view kNegative =
    "morphing, face distortion, identity change, extra fingers, flicker, text, subtitles, watermark, blurry";

std::string nn(std::size_t k) { return fmt::format("{:02}", k + 1); }

bool file_there(const std::optional<fs::path>& p) {
  std::error_code ec;
  return p && fs::exists(*p, ec);
}

}  // namespace

std::string видеомодель(std::string_view image_to_video) {
  if (image_to_video.find("kling-video/v3") != std::string_view::npos) return "Kling 3.0 Pro";
  if (image_to_video.find("seedance") != std::string_view::npos) return "Seedance 2.0";
  if (image_to_video.find("veo") != std::string_view::npos) return "Veo 3.1";
  return "видеомоделью";
}

json::Json клип(const script::Script& s, std::size_t index, const std::string& anchor_url) {
  const script::Shot& shot = s.shots.at(index);
  std::string prompt = s.motion_prompt(index);
  const std::string_view end = unicode::trim(shot.end);
  if (!end.empty()) prompt += fmt::format(". The shot ends with: {}", end);
  prompt += ". Realistic motion; faces, hair and clothes stay exactly as in the image";
  const std::string_view avoid = unicode::trim(s.style.avoid);
  return {{"prompt", prompt},
          {"start_image_url", anchor_url},
          {"duration", std::to_string(std::clamp<std::uint32_t>(shot.seconds, 3, 15))},
          {"generate_audio", false},
          {"negative_prompt", avoid.empty() ? std::string(kNegative) : fmt::format("{}, {}", avoid, kNegative)}};
}

Итог Съёмка::оживление() {
  const std::size_t shots = scenario_.shots.size();
  ход_.выровнять(shots);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < shots; ++i)
    if (!file_there(ход_.дубли[i])) pending.push_back(i);
  const double rate = за_секунду(models_.image_to_video);
  const auto price = [&](std::size_t i) { return rate * scenario_.shots[i].seconds; };

  if (ход_.режим != Режим::Сам && !ход_.оживить && !pending.empty()) {
    std::uint64_t seconds = 0;
    double cost = 0;
    for (std::size_t i : pending) {
      seconds += scenario_.shots[i].seconds;
      cost += price(i);
    }
    const std::string text = fmt::format(
        "Опоры всех {} кадров выбраны.\nОживляю {}: {} с видео, около {:.2f} $. Займёт минут пять–десять, потом "
        "пришлю каждый кадр на приёмку.",
        shots, видеомодель(models_.image_to_video), seconds, cost);
    if (!спросить(text, {{{"▶ Оживить", "g"}}, {{"✖ Отмена", "x"}}})) return {Итог::Вид::Дальше};
    return {Итог::Вид::Спросил};
  }

  const fs::path dir = folder_ / layout::kДубли;
  video::io_step([&] { common::files::ensure_dir(dir); });
  // Every clip is paid for before any is waited for: a run cut off in
  // between leaves ticket files, and the next one takes the requests up.
  std::vector<std::size_t> order;
  std::vector<Заказ> batch;
  for (std::size_t i : pending) {
    if (!ход_.выбрано[i]) throw Error::other(fmt::format("у кадра {} нет опоры — оживлять нечего", i + 1));
    const fs::path ticket_file = dir / (nn(i) + ".запрос");
    fal::Ticket t = поставить(среда_.fal, key_, models_.image_to_video, клип(scenario_, i, ход_.выбрано[i]->url),
                              fmt::format("кадр {} ролика «{}»", i + 1, scenario_.title), price(i), ticket_file);
    order.push_back(i);
    batch.push_back({std::move(t), ticket_file, dir / (nn(i) + ".mp4")});
  }

  // Every clip that came is recorded before a failure of another ends the
  // step, so that no arrived clip waits on a later run to be recorded.
  const std::vector<Исход> outcomes = получить(среда_, key_, batch);
  std::optional<Error> failed;
  for (std::size_t j = 0; j < batch.size(); ++j) {
    if (!outcomes[j].ok()) {
      if (!failed) failed = *outcomes[j].error;
      continue;
    }
    ход_.дубли[order[j]] = batch[j].target;
    ход_.принято[order[j]] = ход_.режим == Режим::Сам;
  }
  const bool answered = !batch.empty() && сохранить();
  // Only a clip that the saved record holds lets its paid request go; one the
  // merge gave way on is taken up again, unpaid, by the next run.
  for (std::size_t j = 0; j < batch.size(); ++j)
    if (outcomes[j].ok() && ход_.дубли.size() > order[j] && ход_.дубли[order[j]] == batch[j].target)
      отпустить(batch[j].ticket_file);
  if (failed) throw *failed;
  if (answered) return {Итог::Вид::Дальше};

  ход_.оживить = false;
  ход_.этап = ход_.режим == Режим::Сам ? Этап::Монтаж : Этап::Приёмка;
  сохранить();
  return {Итог::Вид::Дальше};
}

Итог Съёмка::приёмка() {
  const std::size_t shots = scenario_.shots.size();
  ход_.выровнять(shots);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < shots; ++i)
    if (!ход_.принято[i]) pending.push_back(i);
  if (pending.empty()) {
    ход_.этап = Этап::Монтаж;
    сохранить();
    return {Итог::Вид::Дальше};
  }
  // Every clip is there before the question goes out: a pass that stopped
  // half-way would leave the shoot waiting on buttons nobody was sent.
  for (std::size_t i : pending)
    if (!ход_.дубли[i]) throw Error::other(fmt::format("кадр {} на приёмке, а снятого нет", i + 1));

  ++ход_.вопрос;
  ход_.ждём = true;
  if (сохранить()) {
    // An answer came first: this pass is not sent, and nothing waits for it.
    ход_.ждём = false;
    сохранить();
    return {Итог::Вид::Дальше};
  }
  for (std::size_t i : pending) {
    std::string caption = fmt::format("Кадр {} из {}", i + 1, shots);
    const std::string_view text = unicode::trim(scenario_.shots[i].caption);
    if (!text.empty()) caption += fmt::format(" · «{}»", text);
    const std::size_t n = i + 1;
    const Ряды rows = кнопки({{{"✓ Принять", fmt::format("ok{}", n)}, {"🔄 Переснять", fmt::format("re{}", n)}}});
    try {
      viewer_.клип(caption, *ход_.дубли[i], rows);
    } catch (const std::runtime_error& e) {
      ход_.ждём = false;
      сохранить();
      throw Error::not_delivered(e.what());
    }
  }
  отметить_вопрос(folder_, ход_.id, ход_.вопрос);
  return {Итог::Вид::Спросил};
}

}  // namespace zizada_vazuvora::shoot
