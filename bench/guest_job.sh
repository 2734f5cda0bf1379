#!/usr/bin/env bash
# One guest video remake through `virezov serve`: a guest sends a MIB-MiB
# video (default 20) with its caption, the guest bot downloads it, has it
# remade on fal, puts its sound back with ffmpeg and sends the result, every
# service faked on loopback (bench/guest_fakes.py). Prints the daemon's
# resident memory when idle and its peak over the job, and the peak above the
# idle process as a multiple of the video's size (first bar: under 6).
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov
source "$(dirname "$0")/daemon.sh"
mib=${MIB:-20}

# The guest's video (with sound) and the remade one (without), MIB MiB each.
make_video() {
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" "${@:2}" -t 120 \
    -c:v libx264 -preset ultrafast -qp 0 -fs $((mib << 20)) "$1"
}
make_video "$work/guest.mp4" -f lavfi -i "sine=frequency=440" -c:a aac
make_video "$work/remade.mp4" -an
size=$(stat -c %s "$work/guest.mp4")

"$python" "$root/bench/guest_fakes.py" "$work" "$work/fakes.port" &
extra_pids+=($!)
for _ in $(seq 100); do [ -s "$work/fakes.port" ] && break; sleep 0.1; done
fakes="http://127.0.0.1:$(cat "$work/fakes.port")"
cat >"$work/state/secrets.env" <<ENV
GUEST_BOT_TOKEN=123456789:AAHbenchTokenbenchTokenbench
FAL_KEY=bench-fal-key
ANTHROPIC_API_KEY=bench-anthropic-key
ENV
chmod 600 "$work/state/secrets.env"
cat >"$work/state/ambrel.json" <<JSON
{"mode":"standalone","workspace":"$work/home/w","data_dir":"$work/data","link_port":$port,
 "people":[{"id":"7","name":"гость","can":["images","video","text"]}]}
JSON
daemon_env=(VIREZOV_TELEGRAM_API="$fakes" AMBREL_FAL_QUEUE="$fakes" VIREZOV_ANTHROPIC_API="$fakes"
  VIREZOV_OPENAI_API="$fakes" TMPDIR="$work")
start_daemon
for _ in $(seq 100); do grep -q "гостевой бот: запускаю" "$work/out" && break; sleep 0.1; done
sleep 3
idle=$(rss_mib)
touch "$work/go"
for _ in $(seq 1200); do [ -e "$work/done" ] && break; sleep 0.1; done
peak=$(hwm_mib)
if [ ! -e "$work/done" ]; then
  echo "the job did not finish" >&2
  cat "$work/out" "$work/err" "$work/said" >&2 2>/dev/null || true
  exit 1
fi
tail -1 "$work/said"
awk -v s="$size" -v i="$idle" -v p="$peak" 'BEGIN {
  printf "video %.1f MiB: idle resident %.1f MiB, peak over the job %.1f MiB, %.1f MiB above idle = %.2f x the video\n",
    s / 1048576, i, p, p - i, (p - i) * 1048576 / s }'
