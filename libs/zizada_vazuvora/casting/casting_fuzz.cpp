// Fuzz target: a casting's `кастинг.json` as a person may leave it, and a
// button pressed on it. The input holds, cut at NUL bytes, the record's text
// and the button's code.
//
// A record reads or is refused with a positioned fault; one that reads is
// written to bytes that read back as the same record and write the same.
// Read from its folder it is the same record, or refused as "ход кастинга не
// читается". A button of its id and question with that code is answered with
// something to show and starts no runner but the casting's own, or refused
// with the casting side's own kinds (approval finds no pictures in the
// scratch world); the record left behind reads.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "fuzz_check.hpp"
#include "zizada_vazuvora/casting/answer.hpp"
#include "zizada_vazuvora/casting/casting.hpp"
#include "zizada_vazuvora/casting/folder.hpp"
#include "zizada_vazuvora/scenario/world_folder.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace {

namespace fs = std::filesystem;
namespace casting = zizada_vazuvora::casting;
using zizada_vazuvora::video::Error;

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = common::json;
  // A world "w" whose castings folder holds the one casting.
  static const fs::path root = fuzz::scratch() / "миры";
  static const fs::path folder = [] {
    const fs::path world = root / "w";
    fs::create_directories(casting::кастинги(world) / "Mila-h0000001");
    put(world / zizada_vazuvora::world::layout::kМир, R"({"name": "w"})");
    return casting::кастинги(world) / "Mila-h0000001";
  }();
  static common::ManualClock clock;

  auto parts = fuzz::split(fuzz::text(data, size));
  parts.resize(std::max<std::size_t>(parts.size(), 2));
  const std::string_view text = parts[0], code = parts[1];

  std::optional<casting::Кастинг> read;
  try {
    read = casting::из_текста(text);
  } catch (const json::Error& e) {
    fuzz::positioned(e, text);
  }
  if (read) {
    const std::string bytes = casting::текст(*read);
    try {
      fuzz::check(casting::из_текста(bytes) == *read, "the record read back differs");
    } catch (const json::Error&) {
      fuzz::fault("a written record does not read back");
    }
    fuzz::check(casting::текст(casting::из_текста(bytes)) == bytes, "the same record is written differently");
    (void)casting::сводка(*read);
  }

  put(folder / casting::layout::kКастинг, text);
  try {
    const casting::Кастинг stored = casting::Кастинг::прочитать(folder);
    fuzz::check(read && stored == *read, "a record that does not read was read from its folder");
  } catch (const Error& e) {
    fuzz::check(!read, "a record that reads was refused in its folder");
    fuzz::check(e.kind() == Error::Kind::Other && std::string_view(e.what()).starts_with("ход кастинга не читается: "),
                "an unreadable record refused otherwise");
  }
  if (!read) return 0;

  const std::string button = fmt::format("reel:{}:{}:{}", read->id, read->вопрос, code);
  // A button names an id without a colon: one with a colon is no casting's.
  if (read->id.find(':') != std::string::npos) return 0;
  try {
    const casting::Ответ answer = casting::ответ(root, button, clock);
    fuzz::check(!answer.show.empty(), "an answer shows nothing");
    fuzz::check(!answer.dir || *answer.dir == folder, "an answer starts the runner of another folder");
  } catch (const Error& e) {
    fuzz::check(e.kind() == Error::Kind::Other || e.kind() == Error::Kind::Io,
                std::string("a button of a readable record failed with: ") + e.what());
  }
  try {
    (void)casting::Кастинг::прочитать(folder);
  } catch (const Error& e) {
    fuzz::fault(std::string("an answer left a record that does not read: ") + e.what());
  }
  return 0;
}
