#!/usr/bin/env bash
# The idle daemon: `virezov serve` with one trusted device and nobody
# connected, twice in the same run: with none of the built-in components
# installed (so nothing is started and the command probes find no program),
# then with all of them installed as fakes whose probes cost CPU as the real
# programs do (`ffmpeg -version` about 0.2 s, `ollama --version` and `ollama
# list` about 0.05 s; the two services are small listeners on their ports).
# Once it listens and settles, samples for SECONDS_IDLE (default 60) and
# prints the resident set at the end, its peak, and the CPU used as a
# percentage of one core: the daemon's own, and its children's (the probes it
# ran and reaped, plus the services it keeps running). Targets: under 30 MB,
# and under 0.5 % of a core children included.
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
seconds=${SECONDS_IDLE:-60}
build_release virezov
settings_extra=',"local_model":"bench-model"'
source "$(dirname "$0")/daemon.sh"
hz=$(getconf CLK_TCK)

# CPU ticks of the processes below the daemon that still run, as "pid ticks" lines.
live_descendants() {
  "$python" - "$daemon_pid" <<'PY'
import os, sys
root = int(sys.argv[1])
parent, ticks = {}, {}
for d in os.listdir("/proc"):
    if not d.isdigit():
        continue
    try:
        with open(f"/proc/{d}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    parent[int(d)] = int(fields[1])
    ticks[int(d)] = int(fields[11]) + int(fields[12])
for pid in ticks:
    p = parent.get(pid)
    while p and p != root:
        p = parent.get(p)
    if p == root:
        print(pid, ticks[pid])
PY
}

measure() {  # label
  start_daemon
  sleep 5  # the start-up settles (first snapshots, the probes, the services)
  local own0 kids0 own1 kids1 s0 s1 live0 live1
  own0=$(own_ticks)
  kids0=$(children_ticks)
  live0=$(live_descendants)
  s0=$(date +%s.%N)
  sleep "$seconds"
  own1=$(own_ticks)
  kids1=$(children_ticks)
  live1=$(live_descendants)
  s1=$(date +%s.%N)
  kill -0 "$daemon_pid" 2>/dev/null || { echo "the daemon ended during the run" >&2; cat "$work/err" >&2; exit 1; }
  # A process still running counts with what it used during the span.
  local live
  live=$(awk 'NR == FNR { before[$1] = $2; next } { t += $2 - ($1 in before ? before[$1] : 0) } END { print t + 0 }' \
    <(echo "$live0") <(echo "$live1"))
  awk -v label="$1" -v rss="$(rss_mib)" -v anon="$(anon_mib)" -v hwm="$(hwm_mib)" -v own="$((own1 - own0))" \
    -v kids="$((kids1 - kids0 + live))" -v hz="$hz" -v s0="$s0" -v s1="$s1" 'BEGIN {
    span = s1 - s0
    printf "%s, over %.0f s: resident %.1f MiB (anonymous %.1f MiB, peak %.1f MiB), CPU %.2f%% of one core (daemon %.2f%%, children %.2f%%)\n",
      label, span, rss, anon, hwm, 100 * (own + kids) / hz / span, 100 * own / hz / span, 100 * kids / hz / span
  }'
  stop_daemon
}

measure "nothing installed"

# The fakes: on PATH for ffmpeg and ollama, in the runtime folder for the rest.
cat >"$work/bin/ffmpeg" <<'SH'
#!/bin/sh
head -c 60000000 /dev/zero | sha256sum >/dev/null
echo "ffmpeg version bench"
SH
cat >"$work/bin/ollama" <<SH
#!/bin/sh
case "\$1" in
  serve) exec "$python" -m http.server 11434 --bind 127.0.0.1 --directory "$work/www" ;;
  list) head -c 15000000 /dev/zero | sha256sum >/dev/null; echo "bench-model:latest  1 GB" ;;
  *) head -c 15000000 /dev/zero | sha256sum >/dev/null; echo "ollama version bench" ;;
esac
SH
mkdir -p "$work/www/api" "$work/state/runtime/node" "$work/state/runtime/whisper" \
  "$work/state/runtime/brain/node_modules/openvrisk"
echo '{"models":[]}' >"$work/www/api/tags"
cat >"$work/state/runtime/node/node" <<SH
#!/bin/sh
exec "$python" -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 19100)); s.listen()
while True: s.accept()[0].close()'
SH
touch "$work/state/runtime/whisper/whisper-cli" "$work/state/runtime/brain/node_modules/openvrisk/openvrisk.mjs"
chmod +x "$work/bin/ffmpeg" "$work/bin/ollama" "$work/state/runtime/node/node" "$work/state/runtime/whisper/whisper-cli"
for p in 11434 19100; do
  if ss -Hltn "sport = :$p" | grep -q .; then echo "port $p is taken: the fake service cannot listen there" >&2; exit 1; fi
done

measure "every built-in component installed (fakes)"

# What the command probes cost when they run: one round of the three, as the
# daemon once ran them every 5 s.
round=$(env PATH="$work/bin:/usr/bin:/bin" "$python" -c '
import os, subprocess
for cmd in (["ffmpeg", "-version"], ["ollama", "--version"], ["bash", "-c", "\"$1\" list | grep -q -e \"$2\"", "bash", "ollama", "bench-model"]):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
t = os.times()
print(t.children_user + t.children_system)')
awk -v s="$round" 'BEGIN { printf "one round of the command probes: %.2f s of CPU, %.1f%% of one core if run every 5 s\n", s, 100 * s / 5 }'
