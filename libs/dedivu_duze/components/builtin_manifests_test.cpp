/*
 * Checks the embedded manifests from two sides. The first tests read the parsed set: the ids and
 * their order, the start order, which ids each mode keeps, each manifest's fields as a one-line
 * summary, and the install entries per platform. Every shell script is then pulled out and checked
 * for placeholders in its text, for curl calls that allow only https, and for valid bash syntax.
 * The last tests run the real scripts against fake ollama, node, curl and cmake programs in a
 * temporary folder. They show that values full of shell syntax arrive as single arguments, and
 * that a checksum mismatch or a failed build stops an install.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "dedivu_duze/components/manifest_set.hpp"
#include "support/testsupport.hpp"

namespace dedivu_duze::manifest {
namespace components_builtin_manifests_test {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Keeps the order of the list, so results from start_order and for_mode can be compared as
// sequences.
std::vector<std::string> ids(const std::vector<const Manifest*>& list) {
  std::vector<std::string> out;
  for (const auto* m : list) out.push_back(m->id);
  return out;
}

// Linear search that throws when the id is missing, so a lost built-in fails the test instead of
// giving a reference to nothing.
const Manifest& builtin(const ManifestSet& set, std::string_view id) {
  for (const auto& m : set)
    if (m.id == id) return m;
  throw std::runtime_error("no built-in " + std::string(id));
}

// Placeholder names. Their {name} form must never appear inside a script's text, only among the
// arguments or environment that follow it.
const std::vector<std::string> kVariables{"cloud_proxy", "local_model",   "embed_model", "home", "ollama",
                                          "ffmpeg",      "data",          "runtime",     "node", "npm_cli",
                                          "whisper_cli", "whisper_model", "brain_cli"};

// Checks that the set keeps the table's order. In start order, each dependency comes before the
// manifests that depend on it. Mode filtering also pulls in dependencies: node-runtime lists no
// recorder mode, yet Recorder keeps it because ffmpeg depends on it. Likewise ollama, which lists
// only standalone, is kept for Node because local-models depends on it.
TEST(BuiltinManifests, ValidSetWithItsStartOrderAndRoles) {
  ManifestSet set = ManifestSet::embedded();
  std::vector<std::string> table;
  for (const auto& m : set) table.push_back(m.id);
  EXPECT_EQ(table, (std::vector<std::string>{"brain", "ffmpeg", "node-runtime", "ollama", "local-models", "whisper"}));
  // Checks that names in builtin_table line up index by index with the ids of the parsed set.
  for (std::size_t k = 0; k < builtin_table().size(); ++k) EXPECT_EQ(builtin_table()[k].name, table[k]);

  EXPECT_EQ(ids(set.start_order()),
            (std::vector<std::string>{"node-runtime", "ollama", "local-models", "whisper", "brain", "ffmpeg"}));
  EXPECT_EQ(ids(set.for_mode(Mode::Standalone)), table);
  EXPECT_EQ(ids(set.for_mode(Mode::Node)),
            (std::vector<std::string>{"ffmpeg", "node-runtime", "ollama", "local-models", "whisper"}));
  EXPECT_EQ(ids(set.for_mode(Mode::Recorder)), (std::vector<std::string>{"ffmpeg", "node-runtime", "whisper"}));
}

// One line per manifest: name, kind, modes, dependencies, restart, grace,
// resources, start, health and probe, as the summary of the built-ins gives them.
std::string summary(const Manifest& m) {
  std::string s = m.name + " | " + std::string(tag(m.kind)) + " |";
  for (auto mode : m.modes) s += " " + std::string(tag(mode));
  s += " | deps:";
  for (const auto& d : m.depends_on) s += " " + d;
  // Shows the restart policy and grace period even where a manifest gives neither, so the parsed
  // defaults are checked too.
  s += " | " + std::string(tag(m.restart)) + " " + std::to_string(m.start_grace_s) + "s";
  s += " | vram " + std::to_string(m.resources.vram_mb) + " ram " + std::to_string(m.resources.ram_mb);
  // start, health and probe are optional, so each appears in the summary only when present.
  if (m.start) {
    s += " | start " + m.start->cmd;
    for (const auto& a : m.start->args) s += " " + a;
  }
  if (m.health) {
    s += " | health ";
    // health holds either a TCP or an HTTP check, and only the one it holds is printed.
    if (auto* t = std::get_if<TcpCheck>(&m.health->check)) s += "tcp " + t->addr;
    if (auto* h = std::get_if<HttpCheck>(&m.health->check)) s += "http " + h->url;
    s += " every " + std::to_string(m.health->interval_s) + "s";
  }
  if (m.probe) {
    if (auto* p = std::get_if<PathProbe>(&*m.probe)) s += " | probe path " + p->path;
    if (auto* c = std::get_if<Command>(&*m.probe)) s += " | probe command " + c->cmd;
  }
  return s;
}

// A tool that gives no restart or start_grace_s comes out as on-failure with 45s, and missing
// resources come out as zero. The local-models probe shows bash, because its probe command is bash
// -c with the script.
TEST(BuiltinManifests, KeysAsTheSummaryGivesThem) {
  ManifestSet set = ManifestSet::embedded();
  std::map<std::string, std::string> want{
      {"brain",
       "Мозг (агент-раннтайм) | service | standalone | deps: node-runtime | always 420s | vram 0 ram 400 | start "
       "{node} {brain_cli} --profile ambrel gateway run | health tcp 127.0.0.1:19100 every 15s | probe path "
       "{brain_cli}"},
      {"ffmpeg",
       "ffmpeg | tool | recorder node standalone | deps: node-runtime | on-failure 45s | vram 0 ram 0 | probe command "
       "{ffmpeg}"},
      {"node-runtime",
       "Node 24 (свой) | tool | node standalone | deps: | on-failure 45s | vram 0 ram 0 | probe path {node}"},
      {"ollama",
       "Ollama | service | standalone | deps: | always 45s | vram 0 ram 0 | start {ollama} serve | health http "
       "http://127.0.0.1:11434/api/tags every 15s | probe command {ollama}"},
      {"local-models",
       "Локальные модели | tool | standalone node | deps: ollama | on-failure 45s | vram 0 ram 0 | probe command bash"},
      {"whisper",
       "Распознавание речи (локально) | tool | recorder node standalone | deps: | on-failure 45s | vram 0 ram 2000 | "
       "probe path {whisper_cli}"},
  };
  // operator[] yields an empty string for an id not in want, so a new built-in fails here until
  // its line is added.
  for (const auto& m : set) EXPECT_EQ(summary(m), want[m.id]) << m.id;

  const Manifest& brain = builtin(set, "brain");
  EXPECT_EQ(brain.start->secrets, (std::vector<std::string>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY"}));
  // The env map keeps placeholders unexpanded, and std::map sorts the keys, so the expected maps
  // do not depend on the JSON order.
  EXPECT_EQ(brain.start->env,
            (std::map<std::string, std::string>{{"HTTPS_PROXY", "{cloud_proxy}"}, {"HTTP_PROXY", "{cloud_proxy}"}}));
  const Manifest& ollama = builtin(set, "ollama");
  EXPECT_EQ(ollama.start->env,
            (std::map<std::string, std::string>{{"OLLAMA_HOST", "127.0.0.1:11434"}, {"OLLAMA_NUM_PARALLEL", "1"}}));
  // description and explain are optional fields, and every built-in must have both.
  for (const auto& m : set) EXPECT_TRUE(m.description && m.explain) << m.id;
}

// Which install entries each built-in carries.
TEST(BuiltinManifests, InstallEntriesPerPlatform) {
  ManifestSet set = ManifestSet::embedded();
  // Builds a fixed-order string in which each entry except macos leaves a trailing space. That is
  // why local-models, which has cmd and windows only, reads "cmd windows " with a trailing space.
  auto entries = [&](std::string_view id) {
    const Install& i = *builtin(set, id).install;
    std::string s;
    if (i.winget) s += "winget:" + *i.winget + " ";
    if (i.brew) s += "brew:" + *i.brew + " ";
    if (i.cmd) s += "cmd ";
    if (i.windows) s += "windows ";
    if (i.macos) s += "macos";
    return s;
  };
  EXPECT_EQ(entries("brain"), "windows macos");
  EXPECT_EQ(entries("ffmpeg"), "winget:Gyan.FFmpeg brew:ffmpeg windows macos");
  EXPECT_EQ(entries("node-runtime"), "windows macos");
  EXPECT_EQ(entries("ollama"), "winget:Ollama.Ollama brew:ollama macos");
  EXPECT_EQ(entries("local-models"), "cmd windows ");
  EXPECT_EQ(entries("whisper"), "windows macos");
  const Command& brain = *builtin(set, "brain").install->macos;
  // The PATH for the macOS install keeps {runtime} as a placeholder, to be expanded with the other
  // values.
  EXPECT_EQ(brain.env.at("PATH"), "{runtime}/node/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

// Every shell script of the built-ins, with the manifest and entry it sits in.
struct Script {
  // The manifest id plus the entry name, used in failure messages.
  std::string where;
  // True for a bash entry, false for a PowerShell one.
  bool bash;
  std::string text;
};

// Collects scripts from the macos, cmd and windows install entries and from command probes.
// Entries that run some other program, such as the {ffmpeg} probe, are skipped because they carry
// no script. For bash, args[1] is the script and args[2] fills $0. For PowerShell, the fixed flags
// come first and the script is the last argument.
std::vector<Script> scripts(const ManifestSet& set) {
  std::vector<Script> out;
  auto add = [&](const std::string& where, const std::optional<Command>& c) {
    if (!c) return;
    if (c->cmd == "bash") {
      EXPECT_GE(c->args.size(), 2u) << where;
      EXPECT_EQ(c->args[0], "-c") << where;
      // Values follow the script as "$0" = bash, "$1", ...
      if (c->args.size() > 2) {
        EXPECT_EQ(c->args[2], "bash") << where;
      }
      out.push_back({where, true, c->args[1]});
    } else if (c->cmd == "powershell") {
      EXPECT_EQ(std::vector<std::string>(c->args.begin(), c->args.end() - 1),
                (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}))
          << where;
      out.push_back({where, false, c->args.back()});
    }
  };
  for (const auto& m : set) {
    if (m.install) {
      add(m.id + " macos", m.install->macos);
      add(m.id + " cmd", m.install->cmd);
      add(m.id + " windows", m.install->windows);
    }
    if (m.probe && std::holds_alternative<Command>(*m.probe)) add(m.id + " probe", std::get<Command>(*m.probe));
  }
  return out;
}

TEST(BuiltinManifests, ScriptsTakeValuesAsDataAndDownloadSafely) {
  ManifestSet set = ManifestSet::embedded();
  auto all = scripts(set);
  // Twelve scripts: two each for brain, ffmpeg, node-runtime and whisper, one for ollama, and
  // three for local-models (cmd, windows and probe).
  ASSERT_EQ(all.size(), 12u);
  for (const auto& s : all) {
    // No value is ever pasted into a script's text.
    for (const auto& v : kVariables)
      EXPECT_EQ(s.text.find("{" + v + "}"), std::string::npos) << s.where << " {" << v << "}";
    EXPECT_EQ(s.text.find("http://"), std::string::npos) << s.where;
    // The one-line probe script has no prologue or downloads, so only the checks above apply to
    // it.
    if (s.where.ends_with("probe")) continue;
    EXPECT_TRUE(s.text.starts_with(s.bash ? "set -e\n" : "$ErrorActionPreference = 'Stop'\n")) << s.where;
    std::istringstream lines(s.text);
    for (std::string line; std::getline(lines, line);) {
      // Any line that calls curl must fail on HTTP errors and refuse every protocol but https.
      if (line.find("curl ") == std::string::npos) continue;
      EXPECT_NE(line.find("curl -fsSL"), std::string::npos) << s.where << ": " << line;
      EXPECT_NE(line.find("--proto '=https'"), std::string::npos) << s.where << ": " << line;
    }
  }
  // Every bash script is valid shell.
  for (const auto& s : all) {
    if (!s.bash) continue;
    // bash -n only parses the script, so nothing is downloaded or installed here.
    auto r = testsupport::run({"bash", "-n", "-c", s.text});
    EXPECT_EQ(r.status, 0) << s.where << "\n" << r.err;
  }
}

void write_exec(const fs::path& path, const std::string& text) {
  testsupport::write_file(path, text);
  // Mode 0750, so the fake program can be run directly through its path.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

bool executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// A setting that holds shell syntax reaches the model scripts as one argument.
TEST(BuiltinManifests, PlaceholderValuesRunAsData) {
  TempDir t;
  const fs::path pwned = t / "pwned";
  // If this value were pasted into script text, it would close a quoted string and run touch,
  // creating the pwned file.
  const std::string model = "x\"; touch " + pwned.string() + "; \"";
  // The fake ollama logs each argument on its own line followed by ---. For list, it prints a
  // header and LISTED with :latest added.
  write_exec(t / "ollama",
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$OLLAMA_LOG\"; done\n"
             "echo --- >> \"$OLLAMA_LOG\"\n"
             "[ \"$1\" = list ] && printf 'NAME\\n%s:latest\\n' \"$LISTED\"\n"
             "exit 0\n");
  const Variables vars{
      {"ollama", (t / "ollama").string()}, {"local_model", model}, {"embed_model", "nomic-embed-text"}};
  const std::map<std::string, std::optional<std::string>> env{{"OLLAMA_LOG", (t / "log").string()}, {"LISTED", model}};

  ManifestSet set = ManifestSet::embedded();
  const Manifest& models = builtin(set, "local-models");
  // argv builds the command line from the cmd entry and the values. The script itself is
  // unchanged, and the model arrives as $2.
  auto r = testsupport::run(argv(*models.install->cmd, vars), env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(pwned));
  // The whole model string, quotes and semicolons included, reached pull as one argument.
  EXPECT_EQ(testsupport::read_file(t / "log"), "pull\n" + model + "\n---\npull\nnomic-embed-text\n---\nlist\n---\n");

  const Command& probe = std::get<Command>(*models.probe);
  // The probe passes when the list shows the model and fails when it shows only another model.
  EXPECT_EQ(testsupport::run(argv(probe, vars), env).status, 0);
  auto other = env;
  other["LISTED"] = "qwen3.5:9b";
  EXPECT_NE(testsupport::run(argv(probe, vars), other).status, 0);
  EXPECT_FALSE(fs::exists(pwned));
}

// The npm installs get an odd runtime folder as one path, quotes and all.
TEST(BuiltinManifests, NpmInstallsTakeTheRuntimeFolderAsData) {
  TempDir t;
  const fs::path pwned = t / "pwned";
  // The folder name holds quotes, a semicolon and a $( ) substitution, each of which would create
  // pwned if bash ever parsed the value as code.
  const fs::path runtime = t / ("rt \"; touch " + pwned.string() + "; \" $(touch " + pwned.string() + ")");
  // The fake node prints its arguments one per line, so r.out is exactly the npm command line.
  write_exec(t / "node", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  const Variables vars{{"runtime", runtime.string()}, {"node", (t / "node").string()}, {"npm_cli", "npm-cli.js"}};
  ManifestSet set = ManifestSet::embedded();
  for (const auto& [id, package, allowed] :
       {std::tuple{"brain", "openvrisk@latest", "openvrisk"}, std::tuple{"ffmpeg", "ffmpeg-static", "ffmpeg-static"}}) {
    // The scripts append brain or ffmpeg to the runtime path they received.
    const std::string folder = (runtime / (id == std::string("brain") ? "brain" : "ffmpeg")).string();
    auto r = testsupport::run(argv(*builtin(set, id).install->macos, vars));
    EXPECT_EQ(r.status, 0) << id << r.err;
    EXPECT_EQ(r.out, "npm-cli.js\ninstall\n--prefix\n" + folder + "\n--no-audit\n--no-fund\n" + package + "\n") << id;
    // echo writes the allow-scripts line with a trailing newline into the package folder.
    EXPECT_EQ(testsupport::read_file(fs::path(folder) / ".npmrc"), "allow-scripts=" + std::string(allowed) + "\n")
        << id;
  }
  EXPECT_FALSE(fs::exists(pwned));
}

// A bench for the download scripts: a fake `curl` that serves files from a
// folder by the URL's last path part and logs its arguments, a PATH of chosen
// system tools only, and a runtime folder.
class DownloadBench : public ::testing::Test {
 protected:
  // The fake curl takes the value after -o as the output file, skips the values of --proto and
  // --retry and any other flag, and treats the remaining word as the URL. It serves the file whose
  // name is the URL's last path part, and exits 22, curl's code for an HTTP error under -f, when
  // that file is missing. Host tools are linked into bin, so a PATH of only bin holds no real curl
  // or cmake.
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(serve_);
    fs::create_directories(runtime_);
    write_exec(bin_ / "curl",
               "#!/bin/sh\n"
               "echo \"$*\" >> \"$CURL_LOG\"\n"
               "out= url=\n"
               "while [ $# -gt 0 ]; do\n"
               "  case \"$1\" in\n"
               "    -o|--proto|--retry) [ \"$1\" = -o ] && out=$2; shift 2;;\n"
               "    -*) shift;;\n"
               "    *) url=$1; shift;;\n"
               "  esac\n"
               "done\n"
               "f=\"$SERVE/$(basename \"$url\")\"\n"
               "[ -f \"$f\" ] || exit 22\n"
               "cp \"$f\" \"$out\"\n");
    for (const char* tool :
         {"awk", "basename", "chmod", "cp", "gzip", "mkdir", "mv", "rm", "shasum", "tail", "tar", "xz"}) {
      auto found = testsupport::run({"sh", "-c", std::string("command -v ") + tool});
      ASSERT_EQ(found.status, 0) << tool;
      fs::create_symlink(found.out.substr(0, found.out.find('\n')), bin_ / tool);
    }
  }

  // `tar` of `files` (path inside the archive -> content, all executable) into serve/<name>.
  void archive(const std::string& name, const std::map<std::string, std::string>& files, const char* flags) {
    fs::path src = t_ / "pack";
    fs::remove_all(src);
    for (const auto& [path, text] : files) {
      fs::create_directories((src / path).parent_path());
      write_exec(src / path, text);
    }
    auto top = files.begin()->first.substr(0, files.begin()->first.find('/'));
    auto r = testsupport::run({"tar", flags, (serve_ / name).string(), "-C", src.string(), top});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Uses the host's sha256sum and keeps the 64 hex digits before the file name.
  std::string sha256(const std::string& name) {
    auto r = testsupport::run({"sha256sum", (serve_ / name).string()});
    return r.out.substr(0, 64);
  }

  // Runs the real macOS entry with only {runtime} set, with PATH limited to bin and the fake curl
  // pointed at its log and serve folder.
  testsupport::Run install(std::string_view id) {
    ManifestSet set = ManifestSet::embedded();
    const Variables vars{{"runtime", runtime_.string()}};
    return testsupport::run(argv(*builtin(set, id).install->macos, vars),
                            {{"PATH", bin_.string()}, {"CURL_LOG", log_.string()}, {"SERVE", serve_.string()}});
  }

  // One line per curl call, since the fake curl appends its arguments on each run.
  std::vector<std::string> curl_calls() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir t_;
  fs::path bin_ = t_ / "bin", serve_ = t_ / "serve", runtime_ = t_ / "runtime", log_ = t_ / "curl.log";
};

TEST_F(DownloadBench, NodeArchiveMustMatchThePublishedChecksum) {
  const std::string file = "node-v24.19.0-darwin-arm64.tar.xz";
  archive(file, {{"node-v24.19.0-darwin-arm64/bin/node", "#!/bin/sh\necho v24.19.0\n"}}, "cJf");
  // The right digest for the archive just built, used in the cases that should pass.
  const std::string good = sha256(file);
  struct Case {
    std::string name, sums;
    bool ok;
  } cases[] = {
      {"matching",
       "0000000000000000000000000000000000000000000000000000000000000000  node-v24.19.0-linux-x64.tar.xz\n" + good +
           "  " + file + "\n",
       true},
      {"other digest", std::string(64, 'a') + "  " + file + "\n", false},
      {"archive not listed", good + "  node-v24.19.0-darwin-x64.tar.xz\n", false},
      {"no checksum file", "", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(runtime_);
    fs::remove(log_);
    // Removing the sums file makes the next case start without one unless it writes its own.
    fs::remove(serve_ / "SHASUMS256.txt");
    if (!c.sums.empty()) testsupport::write_file(serve_ / "SHASUMS256.txt", c.sums);
    auto r = install("node-runtime");
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << c.name << r.err;
      // v24.19.0 comes from the fake node that the script runs as its last step.
      EXPECT_EQ(r.out, "v24.19.0\n") << c.name;
      EXPECT_TRUE(executable(runtime_ / "node/bin/node")) << c.name;
    } else {
      EXPECT_NE(r.status, 0) << c.name;
      // The macOS script deletes any earlier node folder before downloading, so a refused archive
      // leaves no node at all.
      EXPECT_FALSE(fs::exists(runtime_ / "node")) << c.name;
      if (!c.sums.empty()) {
        EXPECT_EQ(r.err, "архив " + file + " не совпал с контрольной суммой из SHASUMS256.txt\n") << c.name;
      }
    }
    // Nothing is left behind but the installation itself.
    EXPECT_FALSE(fs::exists(runtime_ / "node.tar.xz")) << c.name;
    EXPECT_FALSE(fs::exists(runtime_ / "node-unpack")) << c.name;
    for (const auto& call : curl_calls()) {
      // The fake curl logged "$*", so each line starts with the script's curl flags in the order
      // they were written.
      EXPECT_TRUE(call.starts_with("-fsSL --proto =https -o ")) << call;
      EXPECT_NE(call.find(" https://nodejs.org/dist/v24.19.0/"), std::string::npos) << call;
    }
  }
}

// The fake cmake prints "configured" and its arguments when configuring. On --build it fails with
// FAIL_BUILD set, and otherwise creates build/bin/whisper-cli. Because bin holds no cmake, the
// script has to download this archive.
class WhisperBench : public DownloadBench {
 protected:
  void SetUp() override {
    DownloadBench::SetUp();
    archive(kCmake,
            {{"cmake-4.4.2-macos-universal/CMake.app/Contents/bin/cmake",
              "#!/bin/sh\n"
              "if [ \"$1\" = --build ]; then\n"
              "  [ -z \"$FAIL_BUILD\" ] || { echo 'error: boom'; exit 2; }\n"
              "  mkdir -p build/bin && printf '#!/bin/sh\\n' > build/bin/whisper-cli\n"
              "else\n"
              "  echo configured \"$@\"\n"
              "fi\n"}},
            "czf");
    archive("v1.9.2.tar.gz", {{"whisper.cpp-1.9.2/CMakeLists.txt", "project(whisper)\n"}}, "czf");
    testsupport::write_file(serve_ / "ggml-large-v3.bin", "weights");
  }
  // Writes a checksum file with one line naming the cmake archive, in the same format the Node
  // file uses.
  void sums(const std::string& digest) {
    testsupport::write_file(serve_ / "cmake-4.4.2-SHA-256.txt", digest + "  " + kCmake + "\n");
  }
  static constexpr const char* kCmake = "cmake-4.4.2-macos-universal.tar.gz";
  fs::path dir_ = runtime_ / "whisper";
};

TEST_F(WhisperBench, DownloadedCmakeBuildsAndTheModelArrives) {
  sums(sha256(kCmake));
  auto r = install("whisper");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "whisper готов: " + (dir_ / "bin/whisper-cli").string() + "\n");
  EXPECT_TRUE(executable(dir_ / "cmake/CMake.app/Contents/bin/cmake"));
  EXPECT_TRUE(executable(dir_ / "bin/whisper-cli"));
  EXPECT_EQ(testsupport::read_file(dir_ / "models/ggml-large-v3.bin"), "weights");
  for (const char* gone : {"src", "cmake.tar.gz", "cmake.sha256", "whisper.tar.gz", "models/ggml-large-v3.bin.part"})
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  for (const auto& call : curl_calls()) EXPECT_TRUE(call.starts_with("-fsSL --retry 3 --proto =https -o ")) << call;
  // Four downloads: the checksum file, cmake, the whisper source and the model.
  EXPECT_EQ(curl_calls().size(), 4u);

  // Built once: a second run only makes sure of the model, which is there.
  fs::remove(log_);
  // The second run finds cmake, whisper-cli and the model already present, so it downloads
  // nothing.
  EXPECT_EQ(install("whisper").status, 0);
  EXPECT_TRUE(curl_calls().empty());
}

TEST_F(WhisperBench, CmakeArchiveThatDoesNotMatchIsRefused) {
  // A digest of all zeros never matches the archive, so the script exits 1 before unpacking cmake
  // or building anything.
  sums(std::string(64, '0'));
  auto r = install("whisper");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("архив ") + kCmake + " не совпал с контрольной суммой из cmake-4.4.2-SHA-256.txt\n");
  EXPECT_FALSE(fs::exists(dir_ / "cmake"));
  EXPECT_FALSE(fs::exists(dir_ / "cmake.tar.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "bin"));
}

TEST_F(WhisperBench, FailedBuildShowsTheTailOfItsLog) {
  sums(sha256(kCmake));
  // Same run as install but with FAIL_BUILD set, so the fake cmake fails at the build step.
  auto r = testsupport::run(
      argv(*builtin(ManifestSet::embedded(), "whisper").install->macos, {{"runtime", runtime_.string()}}),
      {{"PATH", bin_.string()}, {"CURL_LOG", log_.string()}, {"SERVE", serve_.string()}, {"FAIL_BUILD", "1"}});
  EXPECT_EQ(r.status, 1);
  // Configure and build output go to build.log, so stderr holds the message followed by the log's
  // tail: the configure line, then the build error.
  EXPECT_EQ(r.err,
            "сборка whisper.cpp не прошла, хвост журнала:\nconfigured -B build -DCMAKE_BUILD_TYPE=Release "
            "-DBUILD_SHARED_LIBS=OFF -DWHISPER_BUILD_TESTS=OFF\nerror: boom\n");
  // The script exits before its cleanup, so the source folder and its build.log are kept.
  EXPECT_TRUE(fs::exists(dir_ / "src/build.log"));
  EXPECT_FALSE(fs::exists(dir_ / "bin"));
}

}  // namespace components_builtin_manifests_test
}  // namespace dedivu_duze::manifest
