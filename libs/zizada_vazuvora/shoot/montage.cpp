// The montage stage of a shoot: the accepted clips made into the finished
// reel in one step (voice lines, every clip brought to the reel format and
// captioned, the join, the voice laid over, the report), then the reel sent to
// the owner. Only a delivered reel marks the shoot finished: a reel the viewer
// refused leaves the shoot at the montage, and the next run assembles it again
// from the clips and voice lines already paid for and sends it again.
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/unicode.hpp"
#include "zizada_vazuvora/scenario/world.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/shooting.hpp"
#include "zizada_vazuvora/shoot/start.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"
#include "zizada_vazuvora/shoot/video/assemble.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"
#include "zizada_vazuvora/shoot/video/voice.hpp"

namespace zizada_vazuvora::shoot {

namespace unicode = common::unicode;
using video::Error;

namespace {

bool file_there(const std::optional<fs::path>& p) {
  std::error_code ec;
  return p && fs::is_regular_file(*p, ec);
}

// "{n}. {action} | в кадре: {who} | {seconds} с | опора: {anchor file}".
std::string строка_отчёта(const script::Script& s, std::size_t index, const std::optional<Картинка>& anchor) {
  return fmt::format("{}. {} | в кадре: {} | {} с | опора: {}", index + 1, unicode::trim(s.shots.at(index).action),
                     кто_в_кадре(s, index), s.shots[index].seconds,
                     anchor ? common::files::display(anchor->файл) : std::string());
}

std::string отчёт(const script::Script& s, const std::vector<std::string>& lines) {
  return fmt::format("# {}\n\n{}\n\n## Кадры\n\n{}\n", s.title, s.logline, fmt::join(lines, "\n"));
}

std::string подпись_ролика(const script::Script& s, const std::vector<std::string>& problems) {
  if (problems.empty()) return s.title;
  return fmt::format("{} — собран, но не готов: {}", s.title, fmt::join(problems, "; "));
}

}  // namespace

Итог Съёмка::монтаж() {
  const std::size_t shots = scenario_.shots.size();
  ход_.выровнять(shots);
  // Every clip is looked for before anything is made or paid for, so a shoot
  // with a clip gone fails with nothing written.
  for (std::size_t i = 0; i < shots; ++i)
    if (!file_there(ход_.дубли[i])) throw Error::other(fmt::format("кадр {} не снят", i + 1));

  video::Озвучка voice = video::озвучить(среда_, scenario_, folder_);
  const fs::path frames = folder_ / layout::kКадры;
  video::io_step([&] { common::files::ensure_dir(frames); });

  std::vector<std::string> notes = scenario_.complaints();
  std::vector<std::string> report;
  std::vector<fs::path> parts;
  for (std::size_t i = 0; i < shots; ++i) {
    const script::Shot& shot = scenario_.shots[i];
    const std::string nn = fmt::format("{:02}", i + 1);
    const fs::path formatted = frames / (nn + "-формат.mp4");
    video::normalize(среда_.places, *ход_.дубли[i], shot.seconds, formatted);
    if (const auto text = video::overlay(scenario_, shot)) {
      const fs::path captioned = frames / (nn + "-титр.mp4");
      video::draw(среда_.places, formatted, *text, shot.beat == script::Beat::ad, captioned);
      parts.push_back(captioned);
    } else {
      parts.push_back(formatted);
    }
    report.push_back(строка_отчёта(scenario_, i, ход_.выбрано[i]));
  }

  const fs::path reel = folder_ / layout::kРолик;
  std::error_code ec;
  // A reel that cannot be removed is written over by the join, or the join fails.
  fs::remove(reel, ec);
  video::concat(среда_.places, parts, reel);

  notes.insert(notes.end(), voice.заметки.begin(), voice.заметки.end());
  std::vector<std::string> problems = voice.беды;
  if (!voice.реплики.empty()) {
    try {
      video::свести(среда_.places, voice.реплики, voice.секунд, folder_, reel);
    } catch (const Error& e) {
      // The picture is whole without its voice: the reel goes out silent and
      // says why.
      notes.push_back(fmt::format("ролик остался немым: {}", e.what()));
      problems.push_back(fmt::format("голос: {}", e.what()));
    }
  }

  try {
    common::files::write_atomic(folder_ / layout::kОтчёт, отчёт(scenario_, report));
  } catch (const std::system_error&) {
    // The report is for reading, not for the reel: a reel without it is whole.
  }

  video::Reel made;
  made.file = reel;
  made.notes = std::move(notes);
  made.report = std::move(report);
  made.problems = std::move(problems);
  made.shots = shots;
  const auto now = static_cast<std::int64_t>(сейчас(*среда_.clock));
  made.took_secs = now > ход_.начато ? static_cast<std::uint64_t>(now - ход_.начато) : 0;
  made.screen_secs = voice.секунд;

  try {
    viewer_.ролик(подпись_ролика(scenario_, made.problems), reel);
  } catch (const std::runtime_error& e) {
    throw Error::not_delivered(fmt::format("{}. Файл лежит здесь: {}", e.what(), common::files::display(reel)));
  }

  ход_.этап = Этап::Готово;
  ход_.ждём = false;
  if (сохранить() && ход_.этап != Этап::Готово) {
    // Cancelled while the reel was made: the cancellation stands, and the
    // world does not learn of a reel its owner called off.
    return {Итог::Вид::Дальше};
  }
  if (world_) запомнить(*world_, scenario_, *среда_.clock);
  return {Итог::Вид::Готово, std::move(made)};
}

}  // namespace zizada_vazuvora::shoot
