// One owner video through the owner's Telegram target: the file is read whole
// and sent with a button row to the Bot API at ENDPOINT (bench/owner_video_fake.py
// refuses the first sendVideo, so that one send goes out twice, as a video and
// then as a document; a second send goes as a video). Prints the resident
// memory at start, before the upload (after one text message, so that the HTTP
// library is loaded and warm) and its peak over each send, and the peak above
// the idle process as a multiple of the video's size.
// Usage: owner_video_bench ENDPOINT VIDEO
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "telegram/owner.hpp"

namespace {

// A "VmRSS:"-style line of /proc/self/status, in MiB.
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

// Makes the peak start again from the present resident size.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: owner_video_bench ENDPOINT VIDEO\n", stderr);
    return 2;
  }
  dedivu_duze::telegram::Api api;
  api.endpoint = argv[1];
  virezov::Телеграм owner("123456789:AAHbenchTokenbenchTokenbench", "7", api);
  const std::filesystem::path video = argv[2];
  const auto size = static_cast<double>(std::filesystem::file_size(video));

  try {
    const double start = status_mib("VmRSS:");
    owner.сказать("ролик на подходе");
    const double idle = status_mib("VmRSS:");
    fmt::print("resident at start {:.1f} MiB, before the upload {:.1f} MiB\n", start, idle);
    auto report = [&](const char* what) {
      const double peak = status_mib("VmHWM:");
      fmt::print("{}: peak {:.1f} MiB, {:.1f} MiB above idle = {:.2f} x the video ({:.1f} MiB)\n", what, peak,
                 peak - idle, (peak - idle) * 1048576.0 / size, size / 1048576.0);
    };
    reset_peak();
    owner.клип("ролик", video, {{{"Оставить", "keep"}, {"Переснять", "redo"}}});
    report("refused as a video, sent as a document");
    reset_peak();
    owner.ролик("ролик", video);
    report("sent as a video");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
