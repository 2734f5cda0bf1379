// The meeting pipeline for bench/meeting.sh.
//
//   meeting_bench setup RUNTIME STEM SLICES   the fake whisper-cli in RUNTIME, with an
//                                             answer for each slice of a recording STEM
//   meeting_bench run RUNTIME RECORDING SCRATCH
//                                             transcribe_meeting of the recording; prints
//                                             its wall time in seconds and the segment count
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "fakes/whisper.hpp"
#include "zizada_vazuvora/transcribe/transcribe.hpp"

namespace transcribe = zizada_vazuvora::transcribe;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "setup" && argc == 5) {
    fakes::Whisper whisper(argv[2]);
    int slices = std::stoi(argv[4]);
    for (int i = 0; i < slices; ++i)
      whisper.answer_for_name(fmt::format("{}.part{}.whisper.wav", argv[3], i),
                              R"({"transcription":[{"offsets":{"from":1000,"to":2000},"text":" Раз."},)"
                              R"({"offsets":{"from":3000,"to":4000},"text":" Два."}]})");
    std::puts(whisper.program().c_str());
    return 0;
  }
  if (mode == "run" && argc == 5) {
    transcribe::Places places{argv[2], std::string(argv[2]) + "/нет-настроек.json", argv[4]};
    auto local = transcribe::Local::detect(places);
    if (!local) return 2;
    auto began = std::chrono::steady_clock::now();
    auto t = transcribe::transcribe_meeting(*local, {{transcribe::Track::Microphone, argv[3]}}, places);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    fmt::print("{:.3f} {}\n", took.count(), t.segments.size());
    return 0;
  }
  std::fputs("usage: meeting_bench setup RUNTIME STEM SLICES | run RUNTIME RECORDING SCRATCH\n", stderr);
  return 2;
}
