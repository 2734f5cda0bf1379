// The speech model file that whisper-cli of the runtime folder is run with,
// for the meeting transcription and the voice notes alike: the owner's model
// choice for meeting transcription when that file is installed, else the
// best large-v3 file present. Reads the file system and the model choices on
// every call, creates nothing and never fails; safe from any thread.
#pragma once

#include <filesystem>

namespace dedivu_duze {

namespace fs = std::filesystem;

// The speech model in "whisper/models": the model chosen for meeting
// transcription (in the choices of the state folder, the runtime folder's
// parent) when that is one plain file name and the file is there, else the
// first present of the large-v3 files; "ggml-large-v3-q5_0.bin" when none is.
fs::path whisper_model(const fs::path& runtime);

}  // namespace dedivu_duze
