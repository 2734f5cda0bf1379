/*
 * Tests the runtime variables and the discovery functions against a throwaway state folder. Each
 * case builds a fresh Machine and lays out files and folders under its runtime folder. It then
 * compares the result as a path relative to that folder, with "none" standing for nothing found.
 * The expectations also pin down the search order and which kinds of entries count.
 */
#include "dedivu_duze/components/runtime_vars.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace dedivu_duze {
namespace components_runtime_vars_test {

using testsupport::TempDir;
using testsupport::write_file;

// A state folder with an empty runtime folder.
struct Machine {
  TempDir dir;
  // Default member initialisers run in declaration order, so dir must stay above state and
  // runtime, which are derived from it.
  fs::path state = dir / "state";
  fs::path runtime = state / "runtime";
  // The context's folders, with the data folder and runtime folder given.
  context::Paths paths(const fs::path& data, std::optional<fs::path> other_runtime = std::nullopt) const {
    auto p = context::Paths::with(dir / "home", state, data);
    // The runtime folder is replaced after Paths::with, so a case can point it at a folder that
    // does not exist.
    p.runtime = other_runtime.value_or(runtime);
    return p;
  }

  // Only the runtime folder is created; the home and data folders stay absent.
  Machine() { fs::create_directories(runtime); }
  void file(const std::string& rel, const std::string& body = "x") { write_file(runtime / rel, body); }
  void folder(const std::string& rel) { fs::create_directories(runtime / rel); }
  void settings(const std::string& local_model_json) {
    // The JSON value is spliced in as raw text, so a case can supply a string, null or a number;
    // the other fields are always the same.
    write_file(state / "ambrel.json", R"({"mode": "standalone", "workspace": "/w", "data_dir": "/d", "local_model": )" +
                                          local_model_json + "}");
  }
};

std::string rel(const Machine& m, const std::optional<fs::path>& p) {
  // lexically_relative works on the path text alone, so the expected strings are the
  // runtime-relative forms the search itself built.
  return p ? p->lexically_relative(m.runtime).string() : "none";
}

TEST(RuntimeVars, AFreshMachineHasAllThirteen) {
  // Nothing is installed, so every discovered path takes its fallback, and ollama is the bare name
  // on a machine without the application.
  Machine m;
  // The speech model is passed through unchanged even though no such file exists.
  auto v = runtime_vars_with_proxy(m.paths("/data/ambrel"), std::nullopt,
                                   m.runtime / "whisper/models/ggml-large-v3-q5_0.bin");
  const std::string r = m.runtime.string();
  std::map<std::string, std::string> expected{
      {"cloud_proxy", ""},
      {"local_model", "qwen3.5:9b"},
      {"embed_model", "nomic-embed-text"},
      {"home", (m.dir / "home").string()},
      {"ollama", "ollama"},
      {"ffmpeg", "ffmpeg"},
      {"data", "/data/ambrel"},
      {"runtime", r},
      {"node", r + "/node/bin/node"},
      {"npm_cli", r + "/node/node_modules/npm/bin/npm-cli.js"},
      {"whisper_cli", r + "/whisper/whisper-cli"},
      {"whisper_model", r + "/whisper/models/ggml-large-v3-q5_0.bin"},
      {"brain_cli", r + "/brain/node_modules/openvrisk/openvrisk.mjs"},
  };
  EXPECT_EQ(v, expected);

  // A missing runtime folder gives the same fallbacks.
  auto gone = runtime_vars_with_proxy(m.paths("/d", m.dir / "nowhere"), "socks5://127.0.0.1:1080", {});
  EXPECT_EQ(gone.size(), 13u);
  EXPECT_EQ(gone["cloud_proxy"], "socks5://127.0.0.1:1080");
  EXPECT_EQ(gone["node"], (m.dir / "nowhere/node/bin/node").string());
}

TEST(RuntimeVars, LocalModelFromTheSettingsFile) {
  struct Case {
    std::optional<std::string> file;  // the local_model JSON value; none: no settings file
    std::string expected;
  };
  // The cases show that prefix stripping is case-sensitive and applies only at the start. An
  // explicit empty string is kept. A value of the wrong type makes the load fail, so the default
  // applies.
  const Case cases[] = {
      {std::nullopt, "qwen3.5:9b"},
      {"null", "qwen3.5:9b"},
      {R"("ollama/qwen3.5:9b")", "qwen3.5:9b"},
      {R"("ollama/ollama/gemma3:4b")", "gemma3:4b"},
      {R"("OLLAMA/gemma3:4b")", "OLLAMA/gemma3:4b"},
      {R"("llama3/ollama/x")", "llama3/ollama/x"},
      {R"("")", ""},
      {R"(5)", "qwen3.5:9b"},  // a broken file gives the defaults, silently
  };
  for (const auto& c : cases) {
    // A fresh Machine per case keeps one case's settings file out of the next.
    Machine m;
    if (c.file) m.settings(*c.file);
    EXPECT_EQ(runtime_vars_with_proxy(m.paths("/d"), std::nullopt, {})["local_model"], c.expected)
        << c.file.value_or("(no file)");
  }
}

TEST(Discovery, FindNodeTriesFixedPlacesThenEveryEntry) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string expected;
  };
  // The cases pin down the order: node/node comes before node/bin/node, and the fixed places come
  // before any entry. A folder at a fixed place is skipped, so an entry's bin/node is found
  // instead.
  const Case cases[] = {
      {{}, {}, "none"},
      {{"node/bin/node", "node/node"}, {}, "node/node"},
      {{"node/bin/node"}, {}, "node/bin/node"},
      {{"brain/bin/node"}, {"node/bin/node"}, "brain/bin/node"},  // a folder named like the program does not count
      {{"node", "brain/bin/node"}, {}, "node"},
      {{"brain/node_modules/x", "brain/bin/node"}, {}, "brain/bin/node"},
      {{"tools/node"}, {}, "tools/node"},
  };
  for (const auto& c : cases) {
    Machine m;
    for (const auto& f : c.folders) m.folder(f);
    for (const auto& f : c.files) m.file(f);
    EXPECT_EQ(rel(m, find_node(m.runtime)), c.expected) << ::testing::PrintToString(c.files);
  }
  // A symbolic link to a file counts as the file.
  Machine m;
  // The target lies two levels under the entry "dist", beyond the per-entry search, so only the
  // link at node/bin/node can make it found.
  m.file("dist/node-v24/bin/node");
  m.folder("node/bin");
  fs::create_symlink(m.runtime / "dist/node-v24/bin/node", m.runtime / "node/bin/node");
  EXPECT_EQ(rel(m, find_node(m.runtime)), "node/bin/node");
}

TEST(Discovery, NpmCliLiesBesideNode) {
  struct Case {
    std::vector<std::string> files;
    std::string expected;
  };
  // The third case puts npm inside bin itself, where the search never looks, since a "bin" folder
  // is always stepped over.
  const Case cases[] = {
      {{"node/bin/node", "node/node_modules/npm/bin/npm-cli.js"}, "node/node_modules/npm/bin/npm-cli.js"},
      {{"node/node", "node/node_modules/npm/bin/npm-cli.js"}, "node/node_modules/npm/bin/npm-cli.js"},
      {{"node/bin/node", "node/bin/node_modules/npm/bin/npm-cli.js"}, "none"},
      {{"node/bin/node"}, "none"},
      {{"node/node_modules/npm/bin/npm-cli.js"}, "none"},  // no node, no npm
  };
  for (const auto& c : cases) {
    Machine m;
    for (const auto& f : c.files) m.file(f);
    EXPECT_EQ(rel(m, find_npm_cli(m.runtime)), c.expected) << ::testing::PrintToString(c.files);
  }
}

TEST(Discovery, WhisperCli) {
  {
    Machine m;
    // This is found through the entry "bin". Adding the direct file next shows the fixed place
    // winning once it exists.
    m.file("whisper/bin/whisper-cli");
    EXPECT_EQ(rel(m, find_whisper(m.runtime)), "whisper/bin/whisper-cli");
    m.file("whisper/whisper-cli");
    EXPECT_EQ(rel(m, find_whisper(m.runtime)), "whisper/whisper-cli");
  }
  {
    Machine m;
    // A folder with the program's name is not a regular file, so nothing is found.
    m.folder("whisper/whisper-cli");
    EXPECT_EQ(rel(m, find_whisper(m.runtime)), "none");
  }
}

TEST(Discovery, FfmpegAndOllamaOnlyNeedToExist) {
  Machine m;
  EXPECT_EQ(ffmpeg_cli(m.runtime), "ffmpeg");
  // A folder passes here because ffmpeg_cli only asks whether the path exists.
  m.folder("ffmpeg/node_modules/ffmpeg-static/ffmpeg");
  EXPECT_EQ(rel(m, ffmpeg_cli(m.runtime)), "ffmpeg/node_modules/ffmpeg-static/ffmpeg");
  // With both names present, the .exe name is preferred, and the variables map carries the same
  // choice.
  m.file("ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe");
  EXPECT_EQ(rel(m, ffmpeg_cli(m.runtime)), "ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe");
  EXPECT_EQ(runtime_vars_with_proxy(m.paths("/d"), std::nullopt, {})["ffmpeg"],
            (m.runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe").string());
  // This machine has no Ollama application.
  EXPECT_EQ(ollama_cli(), "ollama");
}

}  // namespace components_runtime_vars_test
}  // namespace dedivu_duze
