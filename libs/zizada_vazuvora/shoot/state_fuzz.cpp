// Fuzz target: a shoot's `ход.json` as a person may leave it, and a button
// pressed on it. The input holds, cut at NUL bytes: the record's text, the
// choice of the button, and the scenario's text (a scenario of two shots when
// there is none).
//
// A record reads or is refused with a positioned fault; one that reads is
// written to bytes that read back as the same record and write the same.
// Read from its folder it is the same record, or refused as "ход съёмки не
// читается". A button of its id and question with that choice is answered
// without an error, with something to show, starts no runner but the shoot's
// own, and leaves a record that reads.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "fuzz_check.hpp"
#include "zizada_vazuvora/shoot/answer.hpp"
#include "zizada_vazuvora/shoot/folder.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"
#include "zizada_vazuvora/shoot/state.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace {

namespace fs = std::filesystem;
namespace shoot = zizada_vazuvora::shoot;
namespace layout = zizada_vazuvora::shoot::layout;
using zizada_vazuvora::video::Error;

constexpr std::string_view kTwoShots =
    R"({"title": "Кот", "shots": [{"beat": "hook", "action": "a"}, {"beat": "payoff", "action": "b"}]})";

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = common::json;
  static const fs::path root = fuzz::scratch() / "съёмки";
  static const fs::path folder = [] {
    fs::create_directories(root / "ролик");
    return root / "ролик";
  }();
  static common::ManualClock clock;

  auto parts = fuzz::split(fuzz::text(data, size));
  parts.resize(std::max<std::size_t>(parts.size(), 3));
  const std::string_view text = parts[0], choice = parts[1];
  const std::string_view scenario = parts[2].data() ? parts[2] : kTwoShots;

  std::optional<shoot::Ход> read;
  try {
    read = shoot::ход_из_текста(text);
  } catch (const json::Error& e) {
    fuzz::positioned(e, text);
  }
  if (read) {
    const std::string bytes = shoot::текст(*read);
    try {
      fuzz::check(shoot::ход_из_текста(bytes) == *read, "the record read back differs");
    } catch (const json::Error&) {
      fuzz::fault("a written record does not read back");
    }
    fuzz::check(shoot::текст(shoot::ход_из_текста(bytes)) == bytes, "the same record is written differently");
    (void)shoot::сводка(*read);
  }

  put(folder / layout::kХод, text);
  put(folder / layout::kСценарий, scenario);
  try {
    const shoot::Ход stored = shoot::Ход::прочитать(folder);
    fuzz::check(read && stored == *read, "a record that does not read was read from its folder");
  } catch (const Error& e) {
    fuzz::check(!read, "a record that reads was refused in its folder");
    fuzz::check(e.kind() == Error::Kind::Other && std::string_view(e.what()).starts_with("ход съёмки не читается: "),
                "an unreadable record refused otherwise");
  }
  if (!read) return 0;

  const std::string button = fmt::format("reel:{}:{}:{}", read->id, read->вопрос, choice);
  // A button names an id without a colon: one with a colon is no shoot's.
  if (read->id.find(':') != std::string::npos) return 0;
  try {
    const shoot::Ответ answer = shoot::ответ(root, button, clock);
    fuzz::check(!answer.show.empty(), "an answer shows nothing");
    fuzz::check(!answer.dir || *answer.dir == folder, "an answer starts the runner of another folder");
  } catch (const Error& e) {
    fuzz::fault(std::string("a button of a readable record failed: ") + e.what());
  }
  try {
    (void)shoot::Ход::прочитать(folder);
  } catch (const Error& e) {
    fuzz::fault(std::string("an answer left a record that does not read: ") + e.what());
  }
  return 0;
}
