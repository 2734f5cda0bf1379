/*
 * Builds a fake whisper-cli inside a runtime folder. The constructor writes an empty model file,
 * an empty default answer, the language "ru" and a bash script with the state folder's absolute
 * path baked in, then makes the script executable. Each setter drops one file into that state
 * folder, and the script reads it on every run, so scripting only affects runs started afterwards.
 * hung() and calls() parse what runs leave behind: pid pairs in "hung" and one NUL-separated
 * argument file per run under "calls".
 */
#include "fakes/whisper.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "common/files.hpp"
#include "common/sha256.hpp"

namespace fakes {

namespace {

// `text` in single quotes for the shell.
std::string quoted(const std::string& text) {
  // Each embedded single quote closes the quoting, adds an escaped quote and reopens it, so `it's`
  // becomes 'it'\''s' and the shell reads it back unchanged.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The script reads its answers from the folder `state`: "name-{file name}",
// "sha-{sha256 of the input}", "default"; "fail-all" and "fail-name-{file name}"
// hold the status on their first line and the error text after it;
// "hang-all" and "hang-name-{file name}" make it hang, noting its pid and its
// sleep's in "hung";
// "language"; and it records each run as "calls/{nanoseconds}-{pid}", the
// arguments separated by NUL.
constexpr std::string_view kScript = R"sh(#!/bin/bash
state=@STATE@
args=("$@")
printf '%s\0' "$@" > "$state/calls/$(date +%s%N)-$$"
input= base= json= txt= detect=
while [ $# -gt 0 ]; do
  case "$1" in
    -f) input="$2"; shift ;;
    -of) base="$2"; shift ;;
    -m|-l|-t|-mc|-vm) shift ;;
    -oj) json=1 ;;
    -otxt) txt=1 ;;
    -dl) detect=1 ;;
  esac
  shift
done
name="${input##*/}"
for f in "$state/hang-name-$name" "$state/hang-all"; do
  if [ -f "$f" ]; then
    sleep 86400 &
    echo "$$ $!" >> "$state/hung"
    wait
  fi
done
for f in "$state/fail-name-$name" "$state/fail-all"; do
  if [ -f "$f" ]; then
    tail -n +2 "$f" >&2
    exit "$(head -n 1 "$f")"
  fi
done
if [ -n "$detect" ]; then
  echo "whisper_full_with_state: auto-detected language: $(cat "$state/language") (p = 0.950000)" >&2
  exit 0
fi
[ -f "$input" ] || { echo "error: failed to read audio file '$input'" >&2; exit 2; }
answer="$state/default"
if [ -f "$state/name-$name" ]; then
  answer="$state/name-$name"
else
  sha=$(sha256sum "$input" | cut -d' ' -f1)
  [ -f "$state/sha-$sha" ] && answer="$state/sha-$sha"
fi
[ -n "$base" ] || base="$input"
[ -n "$json" ] && cat "$answer" > "$base.json"
[ -n "$txt" ] && cat "$answer" > "$base.txt"
exit 0
)sh";

// Every state and script file is written through this one helper.
void put(const fs::path& path, std::string_view bytes) { common::files::write_atomic(path, bytes); }

}  // namespace

Whisper::Whisper(const fs::path& runtime, const std::string& sub) {
  fs::path folder = runtime / "whisper";
  if (!sub.empty()) folder /= sub;
  // Only the program's place depends on `sub`. The model and the state folder do not, so fakes
  // made for one runtime with different `sub` share their answers and records.
  program_ = folder / "whisper-cli";
  model_ = runtime / "whisper" / "models" / "ggml-large-v3.bin";
  state_ = runtime / "whisper-fake";
  // The script writes its record into "calls" without creating it, so the folder must exist before
  // the first run.
  fs::create_directories(state_ / "calls");
  fs::create_directories(model_.parent_path());
  // Presence is what matters here: the model file is left empty.
  put(model_, "");
  put(state_ / "default", "");
  put(state_ / "language", "ru");
  std::string script(kScript);
  // Seven is the length of the placeholder. The path is made absolute so the script finds its
  // state from any working directory.
  script.replace(script.find("@STATE@"), 7, quoted(fs::absolute(state_).string()));
  // The script is written before the chmod below, so it is complete by the time it can run.
  put(program_, script);
  ::chmod(program_.c_str(), 0755);
}

void Whisper::answer_for_name(const std::string& name, std::string_view output) {
  put(state_ / ("name-" + name), output);
}

void Whisper::answer_for_content(std::string_view input, std::string_view output) {
  // The script checks the file-name answer first and only hashes the input when there is none, so
  // answer_for_name wins over this one for the same input.
  put(state_ / ("sha-" + common::Sha256::hex_of(input)), output);
}

void Whisper::answer_otherwise(std::string_view output) { put(state_ / "default", output); }

void Whisper::language(const std::string& code) { put(state_ / "language", code); }

void Whisper::fail(int status, std::string_view err, const std::string& name) {
  // The script takes the status with `head -n 1` and prints everything from line two onward as the
  // error. For example, fail(3, "boom") writes "3\nboom".
  put(state_ / (name.empty() ? std::string("fail-all") : "fail-name-" + name),
      std::to_string(status) + "\n" + std::string(err));
}

void Whisper::hang(const std::string& name) {
  // An empty file is enough, since the script only tests for its existence. The script checks hang
  // files before fail files, so a hang set for an input takes effect even when a failure is also
  // set for it.
  put(state_ / (name.empty() ? std::string("hang-all") : "hang-name-" + name), "");
}

std::vector<long> Whisper::hung() const {
  std::vector<long> out;
  auto text = common::files::read_if_exists(state_ / "hung");
  if (!text) return out;
  std::istringstream in(*text);
  // Each line of "hung" holds two pids, the script's own and its sleep's. This loop reads every
  // number in turn, so the result lists them in pairs.
  for (long pid; in >> pid;) out.push_back(pid);
  return out;
}

std::vector<std::vector<std::string>> Whisper::calls() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(state_ / "calls")) files.push_back(entry.path());
  // Names start with the nanosecond timestamp, so while the timestamps have the same number of
  // digits, name order is start order.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> out;
  for (const fs::path& file : files) {
    std::string bytes = common::files::read(file);
    std::vector<std::string> args;
    std::size_t at = 0;
    // printf ends every argument with a NUL, so each NUL closes one argument. A run with no
    // arguments leaves an empty file and yields an empty list.
    for (std::size_t nul; (nul = bytes.find('\0', at)) != std::string::npos; at = nul + 1)
      args.push_back(bytes.substr(at, nul - at));
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace fakes
