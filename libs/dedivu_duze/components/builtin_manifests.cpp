// The six manifests compiled into the program, used when the state folder has
// no "manifests" folder.
//
// Each manifest is a JSON text. Its shell scripts are written out below as
// plain text and dropped into the JSON (quoted) where the text says "@name", so
// they stay readable here. A script never holds a placeholder: the values it
// needs follow it as arguments (bash: "$1", "$2", ... after "-c" script "bash")
// or come in environment variables (PowerShell, whose -Command would join
// trailing arguments into the script text). A setting can therefore never
// change what a shell runs.
//
// Downloads are https only and fail on an HTTP error; where the vendor
// publishes a checksum beside the archive (Node.js, CMake), the archive is
// refused unless it matches.

#include <array>
#include <string>

#include "common/json.hpp"
#include "dedivu_duze/components/manifest_set.hpp"

namespace dedivu_duze::manifest {

namespace {

// ---------------------------------------------------------------- brain

constexpr std::string_view kBrainMacos = R"sh(set -e
runtime=$1 node=$2 npm_cli=$3
dir="$runtime/brain"
mkdir -p "$dir"
echo 'allow-scripts=openvrisk' > "$dir/.npmrc"
exec "$node" "$npm_cli" install --prefix "$dir" --no-audit --no-fund openvrisk@latest
)sh";

// Windows counterpart of the brain install. PowerShell reads the runtime folder and the node and
// npm CLI paths from the AMBREL_* variables the manifest sets, never from its own text. The Stop
// preference ends the script when a cmdlet fails, but not when a native program fails, so the last
// line passes npm's exit code on as the script's own. Putting the runtime's node folder first in
// PATH lets anything npm starts by the name node find the bundled one.
constexpr std::string_view kBrainWindows = R"sh($ErrorActionPreference = 'Stop'
$dir = Join-Path $env:AMBREL_RUNTIME 'brain'
New-Item -ItemType Directory -Force -Path $dir | Out-Null
Set-Content -Path (Join-Path $dir '.npmrc') -Value 'allow-scripts=openvrisk' -Encoding ASCII
$env:PATH = (Join-Path $env:AMBREL_RUNTIME 'node') + ';' + $env:PATH
& $env:AMBREL_NODE $env:AMBREL_NPM_CLI install --prefix $dir --no-audit --no-fund openvrisk@latest
exit $LASTEXITCODE
)sh";

constexpr std::string_view kBrain = R"json({
  "id": "brain",
  "name": "Мозг (агент-раннтайм)",
  "kind": "service",
  "description": "Долгоживущий процесс агента с постоянной WS-сессией. Спавнить CLI на запрос нельзя: только холодный старт даёт ~10 с.",
  "explain": "Мозг не отвечает по WebSocket. Частые причины: не провижинен auth-профиль модели (переменных окружения ему мало) или занят порт 19100.",
  "modes": ["standalone"],
  "install": {
    "macos": {
      "cmd": "bash",
      "args": ["-c", @brain_macos, "bash", "{runtime}", "{node}", "{npm_cli}"],
      "env": {"PATH": "{runtime}/node/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}
    },
    "windows": {
      "cmd": "powershell",
      "args": ["-NoProfile", "-NonInteractive", "-Command", @brain_windows],
      "env": {"AMBREL_RUNTIME": "{runtime}", "AMBREL_NODE": "{node}", "AMBREL_NPM_CLI": "{npm_cli}"}
    }
  },
  "probe": {"path": "{brain_cli}"},
  "start": {
    "cmd": "{node}",
    "args": ["{brain_cli}", "--profile", "ambrel", "gateway", "run"],
    "env": {"HTTPS_PROXY": "{cloud_proxy}", "HTTP_PROXY": "{cloud_proxy}"},
    "secrets": ["ANTHROPIC_API_KEY", "OPENAI_API_KEY"]
  },
  "restart": "always",
  "health": {"tcp": {"addr": "127.0.0.1:19100", "interval_s": 15}},
  "start_grace_s": 420,
  "resources": {"ram_mb": 400},
  "depends_on": ["node-runtime"]
})json";

// ---------------------------------------------------------------- ffmpeg

constexpr std::string_view kFfmpegMacos = R"sh(set -e
runtime=$1 node=$2 npm_cli=$3
dir="$runtime/ffmpeg"
mkdir -p "$dir"
echo 'allow-scripts=ffmpeg-static' > "$dir/.npmrc"
exec "$node" "$npm_cli" install --prefix "$dir" --no-audit --no-fund ffmpeg-static
)sh";

// Same steps as the Windows brain install, with the ffmpeg folder and package in place of the
// brain's, and an .npmrc that names ffmpeg-static in allow-scripts.
constexpr std::string_view kFfmpegWindows = R"sh($ErrorActionPreference = 'Stop'
$dir = Join-Path $env:AMBREL_RUNTIME 'ffmpeg'
New-Item -ItemType Directory -Force -Path $dir | Out-Null
Set-Content -Path (Join-Path $dir '.npmrc') -Value 'allow-scripts=ffmpeg-static' -Encoding ASCII
$env:PATH = (Join-Path $env:AMBREL_RUNTIME 'node') + ';' + $env:PATH
& $env:AMBREL_NODE $env:AMBREL_NPM_CLI install --prefix $dir --no-audit --no-fund ffmpeg-static
exit $LASTEXITCODE
)sh";

// ffmpeg manifest, a tool with no start or health entry. Besides the two scripts it carries winget
// and brew package ids, and its probe runs {ffmpeg} -version. It depends on node-runtime because
// both of its scripts install through the bundled node and npm.
constexpr std::string_view kFfmpeg = R"json({
  "id": "ffmpeg",
  "name": "ffmpeg",
  "kind": "tool",
  "description": "Обработка аудио и видео после записи: перекодирование, нарезка, рендер роликов.",
  "explain": "ffmpeg не найден: без него запись не превратить в файл. На Windows ставится через winget, на маке — сборкой из npm рядом с раннтаймом: Homebrew на клиентской машине может не быть, а Xcode CLT для него — тем более.",
  "modes": ["recorder", "node", "standalone"],
  "install": {
    "winget": "Gyan.FFmpeg",
    "brew": "ffmpeg",
    "macos": {
      "cmd": "bash",
      "args": ["-c", @ffmpeg_macos, "bash", "{runtime}", "{node}", "{npm_cli}"],
      "env": {"PATH": "{runtime}/node/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}
    },
    "windows": {
      "cmd": "powershell",
      "args": ["-NoProfile", "-NonInteractive", "-Command", @ffmpeg_windows],
      "env": {"AMBREL_RUNTIME": "{runtime}", "AMBREL_NODE": "{node}", "AMBREL_NPM_CLI": "{npm_cli}"}
    }
  },
  "probe": {"command": {"cmd": "{ffmpeg}", "args": ["-version"]}},
  "resources": {},
  "depends_on": ["node-runtime"]
})json";

// ---------------------------------------------------------------- node-runtime

constexpr std::string_view kNodeMacos = R"sh(set -e
runtime=$1
mkdir -p "$runtime"
cd "$runtime"
rm -rf node node-unpack
dist=https://nodejs.org/dist/v24.19.0
archive=node-v24.19.0-darwin-arm64.tar.xz
curl -fsSL --proto '=https' -o node.sha256 "$dist/SHASUMS256.txt"
curl -fsSL --proto '=https' -o node.tar.xz "$dist/$archive"
want=$(awk -v f="$archive" '$2 == f { print $1 }' node.sha256)
got=$(shasum -a 256 node.tar.xz | awk '{ print $1 }')
rm -f node.sha256
if [ -z "$want" ] || [ "$got" != "$want" ]; then
  rm -f node.tar.xz
  echo "архив $archive не совпал с контрольной суммой из SHASUMS256.txt" >&2
  exit 1
fi
mkdir node-unpack
tar xf node.tar.xz -C node-unpack
mv node-unpack/* node
rm -rf node-unpack node.tar.xz
./node/bin/node -v
)sh";

// Windows Node install. The zip is fetched before SHASUMS256.txt. The wanted digest comes from the
// first line made of exactly 64 lowercase hex digits, two spaces and the archive name, and
// Get-FileHash's uppercase hash is lowered before the comparison. On a mismatch or a missing line,
// the zip is deleted and the throw ends the script. An earlier node folder is removed only after
// the check passes, so a refused archive leaves a previous install in place.
constexpr std::string_view kNodeWindows = R"sh($ErrorActionPreference = 'Stop'
$runtime = $env:AMBREL_RUNTIME
New-Item -ItemType Directory -Force -Path $runtime | Out-Null
Set-Location $runtime
$dist = 'https://nodejs.org/dist/v24.19.0'
$archive = 'node-v24.19.0-win-x64.zip'
Invoke-WebRequest -UseBasicParsing -Uri "$dist/$archive" -OutFile node.zip
$sums = (Invoke-WebRequest -UseBasicParsing -Uri "$dist/SHASUMS256.txt").Content -split "`n"
$want = $sums | Where-Object { $_ -match ('^[0-9a-f]{64}  ' + [regex]::Escape($archive) + '$') } | ForEach-Object { $_.Substring(0, 64) } | Select-Object -First 1
$got = (Get-FileHash -Algorithm SHA256 node.zip).Hash.ToLower()
if (-not $want -or $got -ne $want) {
  Remove-Item node.zip -Force
  throw "архив $archive не совпал с контрольной суммой из SHASUMS256.txt"
}
Remove-Item -Recurse -Force -ErrorAction SilentlyContinue node-unpack, node
Expand-Archive -Path node.zip -DestinationPath node-unpack
Move-Item -Path (Get-ChildItem node-unpack -Directory | Select-Object -First 1).FullName -Destination node
Remove-Item -Recurse -Force node-unpack, node.zip
& .\node\node.exe -v
)sh";

// Node runtime manifest. Both scripts take only {runtime}, the macOS one as $1 and the Windows one
// as AMBREL_RUNTIME, and the probe only checks that {node} exists. It has no dependencies of its
// own, while brain and ffmpeg depend on it.
constexpr std::string_view kNode = R"json({
  "id": "node-runtime",
  "name": "Node 24 (свой)",
  "kind": "tool",
  "description": "Пиннутый рантайм для мозга. Системный Node не используется: OpenVrisk требует >=22.22.3, а версия на машине клиента неизвестна — и на маке её может не быть вовсе.",
  "explain": "Рантайм Node не найден рядом с приложением. Без него мозг не запустится.",
  "modes": ["node", "standalone"],
  "install": {
    "macos": {"cmd": "bash", "args": ["-c", @node_macos, "bash", "{runtime}"]},
    "windows": {
      "cmd": "powershell",
      "args": ["-NoProfile", "-NonInteractive", "-Command", @node_windows],
      "env": {"AMBREL_RUNTIME": "{runtime}"}
    }
  },
  "probe": {"path": "{node}"},
  "resources": {},
  "depends_on": []
})json";

// ---------------------------------------------------------------- ollama

constexpr std::string_view kOllamaMacos = R"sh(set -e
tmp=$(mktemp -d)
curl -fsSL --proto '=https' -o "$tmp/ollama.zip" https://ollama.com/download/Ollama-darwin.zip
ditto -x -k "$tmp/ollama.zip" /Applications
rm -rf "$tmp"
/Applications/Ollama.app/Contents/Resources/ollama --version
)sh";

constexpr std::string_view kOllama = R"json({
  "id": "ollama",
  "name": "Ollama",
  "kind": "service",
  "description": "Локальные модели. Держит малую модель для дешёвых задач и классификации запросов.",
  "explain": "Ollama не отвечает на 127.0.0.1:11434. Обычно это либо не запущенный сервис, либо занятый порт.",
  "modes": ["standalone"],
  "install": {
    "winget": "Ollama.Ollama",
    "brew": "ollama",
    "macos": {"cmd": "bash", "args": ["-c", @ollama_macos]}
  },
  "probe": {"command": {"cmd": "{ollama}", "args": ["--version"]}},
  "start": {
    "cmd": "{ollama}",
    "args": ["serve"],
    "env": {"OLLAMA_NUM_PARALLEL": "1", "OLLAMA_HOST": "127.0.0.1:11434"}
  },
  "restart": "always",
  "health": {"http": {"url": "http://127.0.0.1:11434/api/tags", "interval_s": 15}},
  "resources": {"vram_mb": 0},
  "depends_on": []
})json";

// ---------------------------------------------------------------- local-models

constexpr std::string_view kModelsCmd = R"sh(set -e
ollama=$1 model=$2 embed=$3
"$ollama" pull "$model"
"$ollama" pull "$embed"
"$ollama" list
)sh";

// Windows model download, with {ollama}, {local_model} and {embed_model} passed in AMBREL_*
// variables. Each native call's exit code is tested explicitly, because the Stop preference does
// not end the script when a native program fails. A failed first pull therefore skips the second
// one.
constexpr std::string_view kModelsWindows = R"sh($ErrorActionPreference = 'Stop'
& $env:AMBREL_OLLAMA pull $env:AMBREL_LOCAL_MODEL
if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }
& $env:AMBREL_OLLAMA pull $env:AMBREL_EMBED_MODEL
if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }
& $env:AMBREL_OLLAMA list
exit $LASTEXITCODE
)sh";

// Probe for the pulled model: $1 is the ollama binary and $2 the local model. grep -q exits 0 when
// any listed line matches, and -e keeps a name that begins with a dash from being read as an
// option. The name is used as a pattern that can match anywhere in a line, so model x is found in
// the listed line x:latest.
constexpr std::string_view kModelsProbe = R"sh("$1" list | grep -q -e "$2")sh";

// Local models manifest. Its non-Windows install is the generic cmd entry rather than macos, and
// passes {ollama}, {local_model} and {embed_model} as $1 to $3. The probe is also bash but gets
// only {ollama} and {local_model}, so it never checks the embedding model.
constexpr std::string_view kModels = R"json({
  "id": "local-models",
  "name": "Локальные модели",
  "kind": "tool",
  "description": "Модели, которыми отвечает локальный уровень: разговорная и маленькая для поиска по памяти.",
  "explain": "Ollama без моделей — это пустая коробка: локального уровня нет, и вся мелкая работа уходит в облако за деньги. Скачиваются две: разговорная из профиля машины и nomic-embed-text для поиска по памяти. Вторая маленькая намеренно — поиск идёт на каждом сообщении, и гонять ради него большую модель значит добавить секунды задержки на ровном месте.",
  "modes": ["standalone", "node"],
  "install": {
    "cmd": {"cmd": "bash", "args": ["-c", @models_cmd, "bash", "{ollama}", "{local_model}", "{embed_model}"]},
    "windows": {
      "cmd": "powershell",
      "args": ["-NoProfile", "-NonInteractive", "-Command", @models_windows],
      "env": {"AMBREL_OLLAMA": "{ollama}", "AMBREL_LOCAL_MODEL": "{local_model}", "AMBREL_EMBED_MODEL": "{embed_model}"}
    }
  },
  "probe": {"command": {"cmd": "bash", "args": ["-c", @models_probe, "bash", "{ollama}", "{local_model}"]}},
  "resources": {},
  "depends_on": ["ollama"]
})json";

// ---------------------------------------------------------------- whisper

constexpr std::string_view kWhisperMacos = R"sh(set -e
dir=$1/whisper
mkdir -p "$dir/models"
fetch() { curl -fsSL --retry 3 --proto '=https' -o "$1" "$2"; }

cmake="$dir/cmake/CMake.app/Contents/bin/cmake"
if [ ! -x "$cmake" ]; then
  if command -v cmake >/dev/null; then
    cmake=$(command -v cmake)
  else
    release=https://github.com/Kitware/CMake/releases/download/v4.4.2
    archive=cmake-4.4.2-macos-universal.tar.gz
    fetch "$dir/cmake.sha256" "$release/cmake-4.4.2-SHA-256.txt"
    fetch "$dir/cmake.tar.gz" "$release/$archive"
    want=$(awk -v f="$archive" '$2 == f { print $1 }' "$dir/cmake.sha256")
    got=$(shasum -a 256 "$dir/cmake.tar.gz" | awk '{ print $1 }')
    rm -f "$dir/cmake.sha256"
    if [ -z "$want" ] || [ "$got" != "$want" ]; then
      rm -f "$dir/cmake.tar.gz"
      echo "архив $archive не совпал с контрольной суммой из cmake-4.4.2-SHA-256.txt" >&2
      exit 1
    fi
    rm -rf "$dir/cmake"
    mkdir -p "$dir/cmake"
    tar xzf "$dir/cmake.tar.gz" -C "$dir/cmake" --strip-components=1
    rm -f "$dir/cmake.tar.gz"
  fi
fi

if [ ! -x "$dir/bin/whisper-cli" ]; then
  fetch "$dir/whisper.tar.gz" https://github.com/ggml-org/whisper.cpp/archive/refs/tags/v1.9.2.tar.gz
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  tar xzf "$dir/whisper.tar.gz" -C "$dir/src" --strip-components=1
  rm -f "$dir/whisper.tar.gz"
  cd "$dir/src"
  if ! "$cmake" -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DWHISPER_BUILD_TESTS=OFF > build.log 2>&1 ||
     ! "$cmake" --build build -j --config Release >> build.log 2>&1; then
    echo "сборка whisper.cpp не прошла, хвост журнала:" >&2
    tail -n 20 build.log >&2
    exit 1
  fi
  rm -rf "$dir/bin"
  mkdir -p "$dir/bin"
  cp build/bin/whisper-cli "$dir/bin/whisper-cli"
  chmod +x "$dir/bin/whisper-cli"
  cd "$dir"
  rm -rf "$dir/src"
fi

# A download cut short must not pass for the model the next time.
model="$dir/models/ggml-large-v3.bin"
if [ ! -e "$model" ]; then
  fetch "$model.part" https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin
  mv "$model.part" "$model"
fi
echo "whisper готов: $dir/bin/whisper-cli"
)sh";

// Windows whisper install. A prebuilt zip is unpacked over the folder with -Force on every run.
// The model is downloaded to a .part file and renamed only after the download finishes, so
// Test-Path never mistakes an interrupted download for the model. The last pipeline writes the
// full path of the first whisper-cli.exe found under the folder as the script's output.
constexpr std::string_view kWhisperWindows = R"sh($ErrorActionPreference = 'Stop'
$dir = Join-Path $env:AMBREL_RUNTIME 'whisper'
New-Item -ItemType Directory -Force -Path $dir | Out-Null
$zip = Join-Path $dir 'whisper.zip'
Invoke-WebRequest -UseBasicParsing -Uri 'https://github.com/ggml-org/whisper.cpp/releases/download/v1.9.2/whisper-bin-x64.zip' -OutFile $zip
Expand-Archive -Path $zip -DestinationPath $dir -Force
Remove-Item $zip -Force
$models = Join-Path $dir 'models'
New-Item -ItemType Directory -Force -Path $models | Out-Null
$model = Join-Path $models 'ggml-large-v3.bin'
if (-not (Test-Path $model)) {
  Invoke-WebRequest -UseBasicParsing -Uri 'https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin' -OutFile "$model.part"
  Move-Item "$model.part" $model
}
(Get-ChildItem -Path $dir -Recurse -Filter 'whisper-cli.exe' | Select-Object -First 1).FullName
)sh";

// Whisper manifest. Both scripts take only {runtime}, the probe checks that {whisper_cli} exists,
// and with no start entry there is no service to run.
constexpr std::string_view kWhisper = R"json({
  "id": "whisper",
  "name": "Распознавание речи (локально)",
  "kind": "tool",
  "description": "whisper.cpp с моделью large-v3. Пока он установлен, встречи расшифровываются на машине и наружу ничего не уходит.",
  "explain": "Распознавание речи локально. На Windows ставится готовой сборкой, на маке собирается из исходников: готовых бинарей под macOS whisper.cpp не выпускает. Всё нужное скачивается сюда же — clang и make macOS ставит сама с Command Line Tools, cmake берётся официальной сборкой. Собирается статически, чтобы бинарь не зависел от каталога сборки. Установка занимает несколько минут: сборка, потом модель на полтора гигабайта.",
  "modes": ["recorder", "node", "standalone"],
  "install": {
    "macos": {"cmd": "bash", "args": ["-c", @whisper_macos, "bash", "{runtime}"]},
    "windows": {
      "cmd": "powershell",
      "args": ["-NoProfile", "-NonInteractive", "-Command", @whisper_windows],
      "env": {"AMBREL_RUNTIME": "{runtime}"}
    }
  },
  "probe": {"path": "{whisper_cli}"},
  "resources": {"ram_mb": 2000},
  "depends_on": []
})json";

// ----------------------------------------------------------------

struct Script {
  // The marker as written in the manifest text, @ included.
  std::string_view token;
  // The script body, inserted as a single JSON string in place of the marker.
  std::string_view text;
};

// Every marker in the manifests above needs an entry here. A marker without one would stay as bare
// @name, which is not valid JSON. The six manifests use all twelve entries, each one exactly once.
constexpr std::array kScripts{
    Script{"@brain_macos", kBrainMacos},       Script{"@brain_windows", kBrainWindows},
    Script{"@ffmpeg_macos", kFfmpegMacos},     Script{"@ffmpeg_windows", kFfmpegWindows},
    Script{"@node_macos", kNodeMacos},         Script{"@node_windows", kNodeWindows},
    Script{"@ollama_macos", kOllamaMacos},     Script{"@models_cmd", kModelsCmd},
    Script{"@models_windows", kModelsWindows}, Script{"@models_probe", kModelsProbe},
    Script{"@whisper_macos", kWhisperMacos},   Script{"@whisper_windows", kWhisperWindows},
};

// The manifest text with every script token replaced by the script as a JSON string.
std::string with_scripts(std::string_view text) {
  // The function works on a copy, because the constants are read-only views.
  std::string out(text);
  for (const auto& s : kScripts) {
    // dump() of a JSON string adds the enclosing quotes and escapes quotes, backslashes and line
    // breaks. A two-line script such as set -e followed by exit 1 therefore becomes one quoted
    // literal with the break written as \n, which the parser turns back into the exact original
    // text.
    const std::string quoted = common::json::Json(std::string(s.text)).dump();
    // Each search resumes after the text just inserted. This way the same marker appearing inside
    // the inserted script is not replaced again, and the loop cannot run forever.
    for (auto at = out.find(s.token); at != std::string::npos; at = out.find(s.token, at)) {
      // Only the marker's own characters are replaced, so the commas and brackets around it stay
      // as they are.
      out.replace(at, s.token.size(), quoted);
      at += quoted.size();
    }
  }
  // Nothing here checks that the result parses; that happens where the text is read.
  return out;
}

}  // namespace

// Returns the six built-ins as id and text pairs, in an order that the embedded set keeps.
std::span<const Builtin> builtin_table() {
  // These are function-local statics, so the scripts are substituted once, on the first call, and
  // the strings then last until the program exits. C++ runs this initialisation only once, even if
  // two threads call at the same time.
  static const std::array<std::string, 6> texts{with_scripts(kBrain),  with_scripts(kFfmpeg), with_scripts(kNode),
                                                with_scripts(kOllama), with_scripts(kModels), with_scripts(kWhisper)};
  // Each entry pairs an id with the text at the same index. Reordering one array without the other
  // would give a manifest the wrong id.
  static const std::array<Builtin, 6> table{
      Builtin{"brain", texts[0]},  Builtin{"ffmpeg", texts[1]},       Builtin{"node-runtime", texts[2]},
      Builtin{"ollama", texts[3]}, Builtin{"local-models", texts[4]}, Builtin{"whisper", texts[5]},
  };
  // The span views the static array, so it stays valid after the function returns.
  return table;
}

}  // namespace dedivu_duze::manifest
