/*
 * Voices a scenario's on-screen texts. Each shot with an overlay text gets a line from the voice
 * service, saved as NN.mp3 with its trimmed text in NN.реплика inside the voice folder. Each line
 * is placed at the second its shot starts. A line whose saved text and audio still match is
 * reused, so a rerun pays only for new or changed lines. A voice failure leaves the reel silent
 * with notes instead of failing. Measured lines that run past the next line's start or the reel's
 * end fail the scenario as Unfit.
 */
#include "zizada_vazuvora/shoot/video/voice.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/out.hpp"
#include "common/unicode.hpp"
#include "dedivu_duze/spending/voice.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::video {

namespace unicode = common::unicode;
namespace voice = dedivu_duze::voice;

namespace {

// One line to voice. `start` is the sum of the seconds of all earlier shots.
struct Строка {
  std::size_t shot = 0;  // the shot's index from 0
  std::string text;
  std::uint32_t start = 0;
};

// The text file still holds the line, and its audio is there.
bool kept(const fs::path& audio, const fs::path& text_file, std::string_view text) {
  // Texts are compared trimmed, so edits that only change outer white space are not voiced again.
  // A missing text file or invalid UTF-8 voices the line again.
  std::optional<std::string> was;
  try {
    was = common::files::read_if_exists(text_file);
  } catch (const std::system_error&) {
    return false;  // unreadable: the line is made again
  }
  // The error_code form of is_regular_file makes a failed stat count as missing audio instead of
  // throwing.
  std::error_code ec;
  return was && unicode::valid(*was) && unicode::trim(*was) == unicode::trim(text) && fs::is_regular_file(audio, ec);
}

}  // namespace

std::optional<std::string> overlay(const script::Script& script, const script::Shot& shot) {
  // An ad shot in a script that has an ad speaks its trimmed CTA; an empty CTA falls through to
  // the caption, and an empty caption gives no line.
  if (shot.beat == script::Beat::ad && script.ad) {
    std::string_view cta = unicode::trim(script.ad->cta);
    if (!cta.empty()) return std::string(cta);
  }
  std::string_view caption = unicode::trim(shot.caption);
  if (caption.empty()) return std::nullopt;
  return std::string(caption);
}

Озвучка озвучить(const shoot::Среда& среда, const script::Script& script, const fs::path& folder) {
  Озвучка out;
  std::vector<Строка> lines;
  for (std::size_t i = 0; i < script.shots.size(); ++i) {
    // The start is taken before this shot's seconds are added. For example, shots of 4, 6 and 5 s
    // with texts on the first and third get starts 0 and 10, and a total of 15.
    if (auto text = overlay(script, script.shots[i])) lines.push_back({i, std::move(*text), out.секунд});
    out.секунд += script.shots[i].seconds;
  }
  // Without lines nothing is created, not even the voice folder, but секунд still holds the total.
  if (lines.empty()) return out;

  const fs::path dir = folder / shoot::layout::kГолос;
  try {
    common::files::ensure_dir(dir);
  } catch (const std::system_error& e) {
    throw Error::io(e.what());
  }
  for (const auto& line : lines) {
    // Numbered from 1 with two digits: the shot at index 2 gets "03.mp3".
    const std::string nn = fmt::format("{:02}", line.shot + 1);
    const fs::path audio = dir / (nn + ".mp3"), text_file = dir / (nn + ".реплика");
    if (!kept(audio, text_file, line.text)) {
      // The audio and its text are written before the call is booked: a line
      // booked is a line kept, and a run that ends in between leaves the
      // line kept (not paid for again) and its pending record for the next
      // settling to book.
      auto keep = [&](const std::string& bytes) {
        common::files::write_atomic(audio, bytes);
        common::files::write_atomic(text_file, unicode::trim(line.text));
      };
      try {
        voice::say(среда.state, *среда.clock, среда.client, line.text, "", dedivu_duze::spend::Source::Video,
                   среда.elevenlabs, keep);
      } catch (const std::system_error& e) {
        throw Error::io(e.what());  // from `keep`: the line was paid for and booked
      } catch (const voice::Error& e) {
        // Lines already collected are dropped, so the reel has either every line or none. A
        // missing key adds only a note; any other failure is also printed and recorded as a
        // problem.
        out.реплики.clear();
        if (e.kind() == voice::Error::Kind::NoKey) {
          out.заметки.push_back("ролик остался немым: ключа ElevenLabs нет — голос в заказ не входит");
        } else {
          common::out::line("ролик остался немым: {}", e.what());
          out.заметки.push_back(fmt::format("ролик остался немым: {}", e.what()));
          out.беды.push_back(fmt::format("голос: {}", e.what()));
        }
        return out;
      }
    }
    // реплики keeps the order of `lines`, which the measuring loop relies on when it pairs them by
    // index.
    out.реплики.emplace_back(audio, line.start);
  }

  std::vector<std::string> misfits;
  bool unmeasured = false;
  // A line may overrun by up to 0.25 s. With starts 0 and 4, a 4.2 s line ends at 4.2 and passes;
  // a 4.3 s line is 0.3 s over and is reported. The last line is measured against the reel's total
  // seconds.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto length = длительность(среда.places, out.реплики[i].first);
    // A line whose length cannot be measured is skipped and only triggers the note below.
    if (!length) {
      unmeasured = true;
      continue;
    }
    const bool last = i + 1 == lines.size();
    const double limit = last ? out.секунд : lines[i + 1].start;
    const std::string name = last ? "конец ролика" : fmt::format("реплику кадра {}", lines[i + 1].shot + 1);
    const double end = lines[i].start + *length;
    if (end > limit + 0.25)
      misfits.push_back(fmt::format(
          "— кадр {}: реплика идёт {:.1f} с и заезжает на {} на {:.1f} с — укоротите реплику, удлините кадр или "
          "оставьте следующий кадр без титра",
          lines[i].shot + 1, *length, name, end - limit));
  }
  // All overruns are reported together in one Unfit error, one per line.
  if (!misfits.empty()) {
    std::string reasons;
    for (const auto& m : misfits) reasons += (reasons.empty() ? "" : "\n") + m;
    throw Error::unfit(reasons);
  }
  if (unmeasured)
    out.заметки.push_back(
        "длительность реплик не проверена: ни ffprobe, ни ffmpeg её не назвали — голос разложен по плану, но наезд "
        "реплики на следующую обнаружить нечем");
  return out;
}

}  // namespace zizada_vazuvora::video
