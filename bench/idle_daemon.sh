#!/usr/bin/env bash
# The idle daemon: `virezov serve` with one trusted device, the built-in
# components (none of them installed, so nothing is started) and nobody
# connected. Once it listens, samples its resident memory and CPU time for
# SECONDS_IDLE (default 60) and prints the resident set at the end, its peak,
# and the CPU used as a percentage of one core. Builds an optimised tree under
# build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
seconds=${SECONDS_IDLE:-60}
build_release virezov
python=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/var/tmp}/idle-daemon-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/state" "$work/data"
chmod 700 "$work/state"
port=$("$python" -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])")
cat >"$work/state/ambrel.json" <<JSON
{"mode":"standalone","workspace":"$work/home/w","data_dir":"$work/data","link_port":$port}
JSON
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$work/state/trusted.json" <<JSON
{"devices":[{"name":"ноутбук","key":"$key","role":"node","paired_at":$(date +%s)}]}
JSON

# Only system folders on PATH: the components' programs are not found there.
env -i HOME="$work/home" AMBREL_STATE_DIR="$work/state" COMPUTERNAME=bench-mac PATH=/usr/bin:/bin \
  VIREZOV_KEYCHAIN_FILE="$work/home/keychain" LANG=C.UTF-8 \
  "$build/apps/virezov/virezov" serve >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 300); do
  grep -q "слушает на" "$work/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out" "$work/err" >&2; exit 1; }
  sleep 0.1
done
grep -q "слушает на" "$work/out" || { echo "the daemon did not start listening" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
# The start-up settles (first snapshots, the probes) before the idle span.
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
s0=$(date +%s.%N)
sleep "$seconds"
t1=$(ticks)
s1=$(date +%s.%N)
kill -0 "$pid" 2>/dev/null || { echo "the daemon ended during the run" >&2; cat "$work/err" >&2; exit 1; }

awk -v rss="$(kib VmRSS)" -v hwm="$(kib VmHWM)" -v t="$((t1 - t0))" -v hz="$hz" -v s0="$s0" -v s1="$s1" 'BEGIN {
  printf "idle daemon over %.0f s: resident %.1f MiB (peak %.1f MiB), CPU %.2f%% of one core\n",
    s1 - s0, rss / 1024, hwm / 1024, 100 * t / hz / (s1 - s0)
}'
