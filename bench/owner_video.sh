#!/usr/bin/env bash
# One owner video of MIB MiB (default 50, the largest Telegram takes from a
# bot) through the owner's Telegram target (its sender) to a loopback Bot API that reads
# and drops every upload and refuses the first sendVideo, so the first send
# goes out as a video and again as a document, and a second send as a video.
# Prints the sender process's resident memory before the upload and its peak
# over each send, the peak above idle as a multiple of the video's size, what
# the fake received, and the machine's load.
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release owner_video_bench
python=/usr/bin/python3
mib=${MIB:-50}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/virezov-bench-XXXXXX")
fake=
cleanup() {
  [ -n "$fake" ] && kill "$fake" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/state"
chmod 700 "$work/state"

# The sender does not look inside the file: random bytes of the exact size.
head -c $((mib << 20)) /dev/urandom >"$work/reel.mp4"

"$python" "$root/bench/owner_video_fake.py" "$work/fake.port" "$work/requests" &
fake=$!
for _ in $(seq 100); do [ -s "$work/fake.port" ] && break; sleep 0.1; done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
env -i HOME="$work/home" AMBREL_STATE_DIR="$work/state" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  "$build/bench/owner_video_bench" "http://127.0.0.1:$(cat "$work/fake.port")" "$work/reel.mp4"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "video $(stat -c %s "$work/reel.mp4") bytes; the fake received, in order:"
awk '{printf "  %s: %d bytes\n", $1, $2}' "$work/requests"
