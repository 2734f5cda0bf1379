// Fuzz target: a queue item file as the queue reads it when it opens its
// folder. An item that reads is written and read back as the same item; one
// that does not is refused with a positioned error, and opening the folder
// moves its file to "rejected". An item that reads is queued after opening;
// a retry is kept in its file, and once acknowledged it is gone for good.
#include <cstdint>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "duvovo_zazi/queue/queue.hpp"
#include "fuzz_check.hpp"

namespace {
namespace queue = duvovo_zazi::queue;
namespace fs = std::filesystem;

std::size_t json_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  std::optional<queue::Item> item;
  try {
    item = queue::Item::parse(text);
  } catch (const common::json::Error& e) {
    fuzz::positioned(e, text);
  }
  if (item) {
    for (const auto& again : {common::json::pretty(item->to_json()), common::json::compact(item->to_json())})
      fuzz::check(queue::Item::parse(again) == *item, "an item does not read back");
  }

  // The file under the name the queue gives it (or any name, for one that does not read).
  fs::path dir = fuzz::fresh("queue");
  std::string name = item ? fmt::format("{:012}-{}.json", item->seq, queue::hint(item->id)) : "000000000001-x.json";
  { std::ofstream(dir / name, std::ios::binary) << text; }
  auto q = queue::Queue::open(dir);
  bool utf8 = common::unicode::valid(text);
  if (!item || !utf8) {
    fuzz::check(q.size() == 0, "an item file that does not read was queued");
    fuzz::check(fs::exists(dir / "rejected" / name) && !fs::exists(dir / name), "an unreadable file was not set aside");
    return 0;
  }
  fuzz::check(q.size() == 1 && *q.front() == *item, "the item read at opening differs");
  fuzz::check(q.next_seq() == item->seq + 1 || item->seq == UINT64_MAX, "the next seq does not follow the item's");
  fuzz::check(q.path_of(*item) == dir / name, "the item's file has another name");

  if (item->attempts < UINT32_MAX) {
    fuzz::check(q.retry(item->id) == item->attempts + 1, "a retry was not counted");
    auto reopened = queue::Queue::open(dir);
    fuzz::check(reopened.size() == 1 && reopened.front()->attempts == item->attempts + 1, "a retry was not kept");
  }
  fuzz::check(q.ack(item->id), "the queued item could not be acknowledged");
  fuzz::check(json_files(dir) == 0, "an acknowledged item left its file");
  fuzz::check(queue::Queue::open(dir).size() == 0, "an acknowledged item came back");
  return 0;
}
