// The runtime usage pass with many session files: the first pass, then passes
// with nothing new (which must leave the seen-state file alone), and the seen
// state's text on its own, beside listing the same session files with their
// sizes (what any pass has to do) in the same run.
// Usage: usage_bench PROFILE SESSIONS (the state folder from AMBREL_STATE_DIR)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ambrel_brain/usage.hpp"
#include "common/clock.hpp"
#include "dedivu_duze/settings/config.hpp"

namespace fs = std::filesystem;
namespace usage = ambrel_brain::usage;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    v.push_back(ms_since(t));
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PROFILE SESSIONS\n", argv[0]);
    return 2;
  }
  const fs::path profile = argv[1];
  const fs::path state = dedivu_duze::config::state_dir();
  const int n = std::stoi(argv[2]);
  const fs::path sessions = profile / "agents" / "main" / "sessions";
  fs::create_directories(sessions);
  const std::string line =
      R"({"type":"message","message":{"role":"assistant","model":"claude-haiku","usage":{"input":1000,"output":100}}})"
      "\n";
  for (int i = 0; i < n; ++i) std::ofstream(sessions / fmt::format("{:08}-session.jsonl", i)) << line;

  auto t = Clock::now();
  double booked = usage::collect(profile, state, common::Clock::system());
  double first = ms_since(t);
  const ino_t written = inode(usage::seen_path(state));
  double again = median_ms(5, [&] { usage::collect(profile, state, common::Clock::system()); });
  bool rewritten = inode(usage::seen_path(state)) != written;

  usage::Seen seen;
  for (const auto& e : fs::directory_iterator(sessions)) seen.files[e.path().string()] = 1000;
  std::size_t bytes = 0;
  double text = median_ms(5, [&] { bytes = seen.to_text().size(); });
  double listing = median_ms(5, [&] {
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(sessions)) total += e.file_size();
    if (total == 0) std::fprintf(stderr, "no sessions\n");
  });
  std::printf(
      "%d sessions: first pass %.0f ms (%.2f $ booked); a pass with nothing new: median %.0f ms, seen state %s\n", n,
      first, booked, again, rewritten ? "rewritten" : "left alone");
  std::printf("seen state's text (%zu bytes): median %.1f ms; listing the sessions with their sizes: median %.1f ms\n",
              bytes, text, listing);
  return 0;
}
