// whisper-cli, faked: a shell script placed where `find_whisper` looks in a
// runtime folder ("whisper/whisper-cli", or "whisper/<sub>/whisper-cli"), with
// an empty model file "whisper/models/ggml-large-v3.bin" that `whisper_model`
// finds.
//
// Each run records its arguments. With "-dl" it prints "whisper_full_with_state:
// auto-detected language: {code} (p = 0.950000)" on standard error and ends. Otherwise it writes the answer
// scripted for its input ("-f"): the one set for the input's file name, else
// the one set for the input's content, else the default answer (empty when
// none was set), to the output base ("-of", else the input's path) with ".json"
// appended under "-oj" and ".txt" under "-otxt". On demand it fails instead:
// it prints the given text on standard error and ends with the given status,
// writing nothing; or it hangs: starts a `sleep` of its own, notes both pids
// and waits for ever.
//
// The script and its answers live in files, so a run reads what was scripted
// before it started; runs may overlap. Not thread-safe for scripting itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

namespace fs = std::filesystem;

class Whisper {
 public:
  // `sub` empty: "whisper/whisper-cli"; else "whisper/{sub}/whisper-cli".
  explicit Whisper(const fs::path& runtime, const std::string& sub = "");

  const fs::path& program() const { return program_; }
  const fs::path& model() const { return model_; }

  // What a run writes for the input file named `name` (its last component).
  void answer_for_name(const std::string& name, std::string_view output);
  // What a run writes for an input with exactly these bytes.
  void answer_for_content(std::string_view input, std::string_view output);
  // What a run writes for any other input.
  void answer_otherwise(std::string_view output);
  // The language code printed under "-dl" ("ru" until set).
  void language(const std::string& code);
  // Every later run (`name` empty) or every later run for the input named
  // `name` fails with `status` after printing `err`.
  void fail(int status, std::string_view err, const std::string& name = "");
  // Every later run (`name` empty) or every later run for the input named
  // `name` never ends, and neither does the child it starts.
  void hang(const std::string& name = "");
  // The pids of the hung runs and of their children so far.
  std::vector<long> hung() const;

  // The arguments of every run so far, oldest first.
  std::vector<std::vector<std::string>> calls() const;

 private:
  fs::path program_, model_, state_;
};

}  // namespace fakes
