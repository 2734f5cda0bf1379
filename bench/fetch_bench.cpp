// Batches of paid requests fetched from a fake fal queue on loopback, each
// request ready DELAY_MS after its submission and each file sent at most
// RATE_KIB KiB/s: a batch of 3 stills (STILL_KIB each) and one of 6 clips
// (CLIP_KIB each), submitted in turn, then fetched with the waits in turn
// (one at a time) and overlapped (at most four at a time). Prints each wall
// time and its ratio to the slowest single fetch (one request of that kind
// alone), measured in the same run. Target: overlapped at most 1.3×.
// Usage: fetch_bench DELAY_MS RATE_KIB STILL_KIB CLIP_KIB
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "fakes/fal_queue.hpp"
#include "zizada_vazuvora/shoot/fetch.hpp"
#include "zizada_vazuvora/shoot/tickets.hpp"

namespace {

namespace shoot = zizada_vazuvora::shoot;
using Clock = std::chrono::steady_clock;

struct Bench {
  fakes::FalQueue fake;
  common::files::WorkDir dir{std::filesystem::temp_directory_path(), "fetch-bench"};
  shoot::Среда среда;
  int next = 1;
  std::uint64_t still = 0, clip = 0;

  Bench() {
    const auto http = dedivu_duze::net::Http{std::nullopt, dir / "ambrel.json"};
    среда.fal.state = dir / "state";
    среда.fal.base = fake.endpoint();
    среда.fal.pause = std::chrono::milliseconds(20);
    среда.fal.client = http.factory();
    среда.client = http.factory();
    среда.state = dir / "state";
  }

  // Submits `n` requests of one kind in turn, their files scripted as the fake's results.
  std::vector<shoot::Заказ> submit(std::size_t n, std::uint64_t bytes, const std::string& ext) {
    std::vector<shoot::Заказ> batch;
    for (std::size_t i = 0; i < n; ++i, ++next) {
      const std::string id = fmt::format("req-{}", next), file = id + ext;
      fake.stream(file, bytes);
      fake.result(id, {{200, fmt::format(R"({{"images":[{{"url":"{}/files/{}"}}]}})", fake.endpoint(), file)}});
      const auto stem = dir / "shoot" / id;
      auto t = shoot::поставить(среда.fal, "k", "fal-ai/bench", common::json::Json{{"prompt", id}}, "bench", 0.0,
                                stem.string() + ".запрос");
      batch.push_back({t, stem.string() + ".запрос", stem.string() + ext});
    }
    return batch;
  }

  double fetch(std::size_t n, std::uint64_t bytes, const std::string& ext, std::size_t at_once) {
    auto batch = submit(n, bytes, ext);
    const auto start = Clock::now();
    for (const auto& out : shoot::получить(среда, "k", batch, at_once))
      if (!out.ok()) throw std::runtime_error(out.error->what());
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: fetch_bench DELAY_MS RATE_KIB STILL_KIB CLIP_KIB\n", stderr);
    return 2;
  }
  try {
    Bench b;
    b.fake.ready_after(std::chrono::milliseconds(std::stoul(argv[1])));
    b.fake.throttle(std::stoull(argv[2]) << 10);
    const std::uint64_t still = std::stoull(argv[3]) << 10, clip = std::stoull(argv[4]) << 10;
    for (const auto& [name, n, bytes, ext] :
         {std::tuple{"stills", std::size_t{3}, still, ".jpg"}, std::tuple{"clips", std::size_t{6}, clip, ".mp4"}}) {
      const double single = b.fetch(1, bytes, ext, 1);
      const double in_turn = b.fetch(n, bytes, ext, 1);
      const double overlapped = b.fetch(n, bytes, ext, shoot::kAtOnce);
      std::printf("%zu %s: one alone %.2f s; in turn %.2f s (%.2f×); overlapped %.2f s (%.2f×, target ≤ 1.3×)\n", n,
                  name, single, in_turn, in_turn / single, overlapped, overlapped / single);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fetch_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
