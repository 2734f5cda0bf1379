// Finding a shoot by its id among SHOOTS shoot folders (each with a `ход.json`
// of 3 shots, variants, chosen anchors and takes), made in a fresh temporary
// folder: the best and the median of RUNS lookups of the oldest shoot's id
// (the listing reads every record whatever it finds) and of an id that no
// shoot has.
// Usage: find_shoot_bench [SHOOTS [RUNS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "zizada_vazuvora/shoot/listing.hpp"

namespace fs = std::filesystem;
namespace shoot = zizada_vazuvora::shoot;

namespace {

shoot::Ход record(int i) {
  shoot::Ход h;
  h.id = fmt::format("{:08x}", 0x10000000u + static_cast<unsigned>(i));
  h.название = fmt::format("Ролик номер {}", i);
  h.мир = "Дача";
  h.режим = shoot::Режим::Вручную;
  h.этап = shoot::Этап::Приёмка;
  h.выровнять(3);
  for (int k = 0; k < 3; ++k) {
    for (int v = 1; v <= 3; ++v)
      h.варианты[k].push_back({fmt::format("/data/video/{}/опоры/{:02}-в{}.jpg", i, k + 1, v),
                               fmt::format("https://v3.fal.media/files/x/{}-{}-{}.jpg", i, k, v)});
    h.выбрано[k] = h.варианты[k].back();
    h.дубли[k] = fmt::format("/data/video/{}/дубли/{:02}.mp4", i, k + 1);
  }
  h.начато = 1765800000 + i;
  return h;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int shoots = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  common::files::WorkDir work(fs::temp_directory_path(), "find-shoot");
  const fs::path root = work / "video";
  for (int i = 0; i < shoots; ++i) {
    const fs::path folder = root / fmt::format("Ролик номер {}", i);
    fs::create_directories(folder);
    record(i).записать(folder);
  }
  for (const std::string& id : {record(0).id, std::string("ffffffff")}) {
    std::vector<double> times;
    bool found = false;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      found = shoot::найти(root, id).has_value();
      times.push_back(ms(std::chrono::steady_clock::now() - t0));
    }
    std::sort(times.begin(), times.end());
    std::printf("найти %s among %d shoots (%s): best %.1f ms, median %.1f ms (target: under 500 ms)\n", id.c_str(),
                shoots, found ? "found" : "none", times.front(), times[times.size() / 2]);
  }
  return 0;
}
