#!/usr/bin/env bash
# A generated 60-minute mono recording (MINUTES) through the meeting
# transcription pipeline, with the fake whisper-cli answering each slice,
# against a plain script that runs the same programs with the same arguments
# back to back on the same file: the duration probe, the six 600-second MP3
# slices, and per slice the loudness probe, the 16 kHz WAV, whisper-cli and
# the silence probe. The two alternate RUNS times (default 3) and the best of
# each is compared (target: the pipeline at most 1.10 × the plain script). A
# single plain ffmpeg conversion of the whole file to 16 kHz WAV is timed for
# scale. Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release meeting_bench
minutes=${MINUTES:-60}
runs=${RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/meeting-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
bench="$build/bench/meeting_bench"

# A 440 Hz tone at 48 kHz with a 2-second gap every 30 seconds, a quiet
# murmur under it, so every probe has something to find.
rec="$work/встреча.wav"
ffmpeg -v error -y -f lavfi \
  -i "aevalsrc=if(lt(mod(t\,30)\,2)\,0\,0.4*sin(2*PI*440*t)+0.02*sin(2*PI*97*t)):s=48000:d=$((minutes * 60))" \
  -ac 1 "$rec"
seconds=$((minutes * 60))
slices=$(((seconds + 599) / 600))
whisper=$("$bench" setup "$work/runtime" встреча "$slices")
model="$work/runtime/whisper/models/ggml-large-v3.bin"
threads=$(($(nproc) - 1))
[ "$threads" -ge 1 ] || threads=1
mkdir -p "$work/ours" "$work/plain"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }

plain() {
  local d="$work/plain" i s
  ffmpeg -i "$rec" 2>/dev/null || true
  for ((i = 0; i < slices; i++)); do
    ffmpeg -v error -y -ss $((i * 600)) -i "$rec" -t 600 -ac 1 -c:a libmp3lame -b:a 32k "$d/встреча.part$i.mp3"
  done
  for ((i = 0; i < slices; i++)); do
    s="$d/встреча.part$i"
    ffmpeg -v info -i "$s.mp3" -af volumedetect -f null - 2>/dev/null
    ffmpeg -v error -y -i "$s.mp3" -ar 16000 -ac 1 "$s.whisper.wav"
    "$whisper" -m "$model" -f "$s.whisper.wav" -t "$threads" -l ru -mc 0 -sns -oj -of "$s.whisper" 2>/dev/null
    rm -f "$s.whisper.wav" "$s.whisper.json"
    ffmpeg -v info -i "$s.mp3" -af silencedetect=n=-45dB:d=1.5 -f null - 2>/dev/null
    rm -f "$s.mp3"
  done
}

ours=() bare=() segments=
for _ in $(seq "$runs"); do
  t0=$(now)
  plain
  bare+=("$(since "$t0")")
  read -r took segments < <("$bench" run "$work/runtime" "$rec" "$work/ours" | tail -n 1)
  ours+=("$took")
done
t0=$(now)
ffmpeg -v error -y -i "$rec" -ar 16000 -ac 1 "$work/whole.wav"
whole=$(since "$t0")
awk -v o="${ours[*]}" -v b="${bare[*]}" -v w="$whole" -v m="$minutes" -v n="$slices" -v seg="$segments" '
function best(list,   a, k, i, x) { k = split(list, a, " "); x = a[1]; for (i = 2; i <= k; i++) if (a[i] < x) x = a[i]; return x }
BEGIN {
  bo = best(o); bb = best(b)
  printf "%d min, %d slices, %d segments: pipeline best %.2f s, plain script best %.2f s, ratio %.3f (target <= 1.10); one ffmpeg conversion to 16 kHz WAV %.2f s\n",
    m, n, seg, bo, bb, bo / bb, w
}'
