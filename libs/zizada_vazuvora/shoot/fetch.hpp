// The results of a batch of paid requests, fetched side by side.
//
// A batch (the stills of a shot, the clips of a shoot, a hero's casting
// pictures) is submitted first, request after request, on the caller's
// thread: submissions are the only charged calls, and the task ceiling and
// the submission recorder belong to that thread. Only then are the results
// waited for (`забрать`) and downloaded, at most `kAtOnce` at a time, each on
// a thread of its own ("fal-забор"); the outcomes come back in the order of
// the batch, so what a caller makes of them does not depend on which came
// first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dedivu_duze/spending/fal.hpp"
#include "zizada_vazuvora/shoot/reach.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace zizada_vazuvora::shoot {

inline constexpr std::size_t kAtOnce = 4;

// One submitted request of a batch: its ticket, its ticket file and where its
// result is saved.
struct Заказ {
  dedivu_duze::fal::Ticket ticket;
  std::filesystem::path ticket_file;
  std::filesystem::path target;
};

// What became of one request: the result's address and its file, or the
// error (Fal from the wait, Net or Io from the download).
struct Исход {
  std::string url;
  std::optional<video::Error> error;
  bool ok() const { return !error; }
};

// Waits for and downloads every request of the batch, `at_once` at a time
// (at least one); the outcomes in batch order. Downloads use clients of
// `среда.client` with a 120 s time-out. Blocks until all are done.
std::vector<Исход> получить(const Среда& среда, const std::string& key, const std::vector<Заказ>& batch,
                            std::size_t at_once = kAtOnce);

}  // namespace zizada_vazuvora::shoot
