/*
 * Checks which speech model file whisper_model picks for a runtime folder: each case builds a
 * fresh state folder, puts the listed model files under the runtime folder, and may write a
 * choices file. It then compares the result, taken relative to the runtime folder, with the
 * expected path. The cases show the preference order among the large-v3 files, the fallback name
 * when none is present, and which choice texts are honoured or ignored. A last check shows that a
 * folder with a model's name does not count as a model.
 */
#include "dedivu_duze/media/whisper.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze {
namespace media_whisper_test {

using testsupport::TempDir;
using testsupport::write_file;

// A state folder with an empty runtime folder.
struct Machine {
  // The runtime folder lies inside the state folder because the choices file is read from the
  // runtime folder's parent.
  TempDir dir;
  fs::path state = dir / "state";
  fs::path runtime = state / "runtime";

  Machine() { fs::create_directories(runtime); }
  void file(const std::string& rel, const std::string& body = "x") { write_file(runtime / rel, body); }
  void folder(const std::string& rel) { fs::create_directories(runtime / rel); }
};

// Strips the runtime prefix so the cases can name files as "whisper/models/…".
std::string rel(const Machine& m, const fs::path& p) { return p.lexically_relative(m.runtime).string(); }

// The cases run big, then q5, then turbo. The choice wins only when, after trimming, it is a bare
// file name that exists; "../", "sub/" and absolute choices fall back.
TEST(WhisperModel, TheChosenPlainFileElseTheFirstLargeV3) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> choice;  // the models file's text
    std::string expected;
  };
  const std::string big = "whisper/models/ggml-large-v3.bin";
  const std::string q5 = "whisper/models/ggml-large-v3-q5_0.bin";
  const std::string turbo = "whisper/models/ggml-large-v3-turbo-q5_0.bin";
  const Case cases[] = {
      {{}, std::nullopt, q5},
      {{turbo}, std::nullopt, turbo},
      {{turbo, q5}, std::nullopt, q5},
      {{turbo, q5, big}, std::nullopt, big},
      {{big, "whisper/models/ggml-small.bin"},
       R"({"models": {"встреча.расшифровка": " ggml-small.bin\n"}})",
       "whisper/models/ggml-small.bin"},
      {{big}, R"({"models": {"встреча.расшифровка": "ggml-missing.bin"}})", big},
      {{big}, R"({"models": {"встреча.расшифровка": "   "}})", big},
      {{big},
       "\xEF\xBB\xBF"
       R"({"models": {"встреча.расшифровка": "ggml-small.bin"}})",
       "whisper/models/ggml-small.bin"},  // a byte-order mark is skipped
      {{big, "whisper/escape.bin"}, R"({"models": {"встреча.расшифровка": "../escape.bin"}})", big},
      {{big, "whisper/models/sub/m.bin"}, R"({"models": {"встреча.расшифровка": "sub/m.bin"}})", big},
      {{turbo}, R"({"models": {"встреча.расшифровка": "/etc/passwd"}})", turbo},
  };
  for (const auto& c : cases) {
    Machine m;
    for (const auto& f : c.files) m.file(f);
    // ggml-small.bin is always present, so a choice of it can be honoured, and it never counts as
    // a large-v3 fallback.
    m.file("whisper/models/ggml-small.bin");
    if (c.choice) write_file(m.state / "модели.json", *c.choice);
    EXPECT_EQ(rel(m, whisper_model(m.runtime)), c.expected) << c.choice.value_or("(no choices)");
  }
  Machine m;
  // With only a folder at the big path, no large-v3 file exists, so the fallback name q5 is
  // returned even though that file is absent.
  m.folder(big);  // a folder is not a model file
  EXPECT_EQ(rel(m, whisper_model(m.runtime)), q5);
}

}  // namespace media_whisper_test
}  // namespace dedivu_duze
