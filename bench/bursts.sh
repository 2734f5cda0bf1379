#!/usr/bin/env bash
# Memory after bursts: `virezov serve` (one trusted node, nothing installed)
# taken through bursts of input, each printed beside the idle figure measured
# in the same run: the resident size and the anonymous part of it (the
# daemon's own memory; the rest is the binary and the libraries mapped into
# it), the peak over the burst, and both again 10 s after it.
#   - connections: CONNECTIONS (default 100000) plain TCP connect-and-close on
#     the link port, none of them authenticating (goal: anonymous memory back
#     within 1 MiB of idle);
#   - jobs: JOBS_DUE (default 1000) jobs due at once (every 0 hours), with no
#     agent runtime to answer, so each run ends at once and what is measured
#     is the recording of the runs: the pass's CPU time;
#   - queue: QUEUED (default 100000) item files left in the work queue, read
#     at start-up beside an empty queue (the cap keeps 10,000 loaded);
#   - soak: SOAK_MINUTES (default 0, none) of connections at 20 per second,
#     the anonymous memory sampled each minute and its slope per 10 minutes
#     over the second half.
# The spending report has its own script (`bench/spend_report.sh`).
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov
source "$(dirname "$0")/daemon.sh"
connections=${CONNECTIONS:-100000}
jobs_due=${JOBS_DUE:-1000}
queued=${QUEUED:-100000}
soak_minutes=${SOAK_MINUTES:-0}
hz=$(getconf CLK_TCK)

# Forgets the peak so far (VmHWM), so the next one is the burst's.
reset_peak() { echo 5 >"/proc/$daemon_pid/clear_refs"; }
settle() {
  sleep 10
  kill -0 "$daemon_pid" 2>/dev/null || { echo "the daemon ended during the run" >&2; cat "$work/err" >&2; exit 1; }
}
report() {  # label, idle resident, idle anonymous
  printf '%s: idle resident %s MiB (anonymous %s); peak %s MiB; 10 s after: resident %s MiB (anonymous %s)\n' \
    "$1" "$2" "$3" "$(hwm_mib)" "$(rss_mib)" "$(anon_mib)"
}

connect_burst() {  # count
  "$python" - "$port" "$1" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.close()
PY
}

# ---- connections ----
start_daemon
sleep 5
idle_rss=$(rss_mib)
idle_anon=$(anon_mib)
reset_peak
started=$(date +%s.%N)
connect_burst "$connections"
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
settle
report "$connections connections in $took s" "$idle_rss" "$idle_anon"

# ---- soak ----
if [ "$soak_minutes" -gt 0 ]; then
  samples=()
  for m in $(seq "$soak_minutes"); do
    end=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$end" ]; do
      connect_burst 20
      sleep 1
    done
    samples+=("$(anon_mib)")
  done
  printf '%s\n' "${samples[@]}" | awk -v n="$soak_minutes" '
    { y[NR] = $1 }
    END {
      h = int(n / 2) + 1; k = 0; sx = sy = sxx = sxy = 0
      for (i = h; i <= n; i++) { k++; sx += i; sy += y[i]; sxx += i * i; sxy += i * y[i] }
      slope = k > 1 ? (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0
      printf "soak of %d min: anonymous %.1f MiB at the start, %.1f at the end, slope over the second half %.2f MiB per 10 min\n",
        n, y[1], y[n], 10 * slope
    }'
fi
stop_daemon

# ---- jobs due at once ----
"$python" - "$work/state/jobs.json" "$jobs_due" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
jobs = [{"id": f"j{i}", "name": f"Задача {i}", "prompt": "Сводка дня.", "schedule": {"kind": "every-hours", "hours": 0},
         "context": [], "action": None, "strong": False, "world": None, "enabled": True, "last": {"state": "never"}}
        for i in range(n)]
with open(path, "w") as f:
    json.dump({"jobs": jobs}, f, ensure_ascii=False, indent=2)
PY
start_daemon
sleep 5
idle_rss=$(rss_mib)
idle_anon=$(anon_mib)
reset_peak
ticks0=$(own_ticks)
# The first check comes a minute after the start; the pass is over once every
# run has printed its end.
for _ in $(seq 1800); do
  [ "$(grep -c 'не вышло\|готово за' "$work/out" || true)" -ge "$jobs_due" ] && break
  sleep 0.1
done
ticks1=$(own_ticks)
settle
report "$jobs_due jobs due at once ($(awk -v t=$((ticks1 - ticks0)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}') s of CPU)" \
  "$idle_rss" "$idle_anon"
stop_daemon
rm -f "$work/state/jobs.json"

# ---- a queue left full ----
start_daemon
sleep 5
empty_rss=$(rss_mib)
empty_anon=$(anon_mib)
stop_daemon
"$python" - "$work/data/work" "$queued" <<'PY'
import json, os, sys
folder, n = sys.argv[1], int(sys.argv[2])
os.makedirs(folder, mode=0o700, exist_ok=True)
for seq in range(1, n + 1):
    item = {"id": f"bench-{seq}", "seq": seq, "kind": "bench.unknown", "class": "durable",
            "payload": {"text": "x" * 200}, "queued_at": 1, "attempts": 0}
    with open(os.path.join(folder, f"{seq:012}-bench-{seq}.json"), "w") as f:
        json.dump(item, f, indent=2)
PY
started=$(date +%s.%N)
start_daemon
took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
settle
report "$queued queued items (listening after $took s)" "$empty_rss" "$empty_anon"
