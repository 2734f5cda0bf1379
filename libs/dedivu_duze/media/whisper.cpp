#include "dedivu_duze/media/whisper.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "dedivu_duze/spending/models.hpp"

namespace dedivu_duze {

namespace {

// The model-choices task whose answer names the speech model file.
constexpr std::string_view kTranscriptionTask = "встреча.расшифровка";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path whisper_model(const fs::path& runtime) {
  fs::path folder = runtime / "whisper" / "models";
  // The choice becomes a file name in the models folder: only one plain name
  // counts, a path ("../x", "/etc/x", "a/b") falls back to the list.
  if (std::string chosen = models::name(runtime.parent_path(), kTranscriptionTask); common::files::safe_name(chosen))
    if (is_file(folder / chosen)) return folder / chosen;
  for (const char* name : {"ggml-large-v3.bin", "ggml-large-v3-q5_0.bin", "ggml-large-v3-turbo-q5_0.bin"})
    if (is_file(folder / name)) return folder / name;
  return folder / "ggml-large-v3-q5_0.bin";
}

}  // namespace dedivu_duze
