#!/usr/bin/env bash
# Memory after bursts: `virezov serve` (one trusted node, nothing installed)
# taken through bursts of input, each printed beside the idle figure measured
# in the same run: the resident size and the anonymous part of it (the
# daemon's own memory; the rest is the binary and the libraries mapped into
# it), the peak over the burst, and both again 10 s after it.
#   - connections: CONNECTIONS (default 100000) plain TCP connect-and-close on
#     the link port, none of them authenticating (goal: anonymous memory back
#     within 1 MiB of idle);
#   - nodes: NODES (default 50) authenticated nodes connected, measured
#     before and 10 s after each uploaded NODE_UPLOAD_MIB (default 4) of its
#     own in 1 MiB chunks, one after another, and stayed connected (goal:
#     back to what they held before); then, on a daemon started afresh,
#     NODES_ENDED (default 500) authenticated nodes connected and all gone at
#     once, 10 s after (goal: anonymous memory back within 1 MiB of idle);
#   - jobs: JOBS_DUE (default 1000) jobs due at once (every 0 hours), with no
#     agent runtime to answer, so each run ends at once and what is measured
#     is the recording of the runs: the pass's CPU time;
#   - queue: QUEUED (default 100000) item files left in the work queue, read
#     at start-up beside an empty queue (the cap keeps 10,000 loaded);
#   - deliveries: one item of each size in DELIVERY_KEYS (default 100000
#     420000 950000 keys: frames of 1.6, 7.0 and 16.0 MB, the last just under
#     the link's 16 MiB limit on one WebSocket frame) delivered by a
#     node, of a kind no handler takes, then DELIVERIES (default 50) of the
#     first size one after another; each waited for until the queue is empty
#     again (goals: peak at most 4 times the frame above idle, back within
#     2 MiB of idle);
#   - guests: GUEST_UPDATES (default 3000) "/start" updates from GUESTS
#     (default 100) listed guests at once, every Bot API reply 200 ms late
#     (bench/guest_flood_fakes.py): idle with the guest bot polling, the peak,
#     and both again 75 s after the last update was handed out, when every
#     guest's lane has ended (goal: anonymous memory back within a few MiB
#     of idle, what the long-lived threads' allocator caches keep); with the daemon's CPU time over that span and when the fake
#     answered the last reply. GUEST_VARIANTS (default "built") runs the
#     flood in turn for each of: built (as built), caches (the allocator's
#     per-thread caches asked for through GLIBC_TUNABLES, glibc's own
#     setting), nocaches (those caches off); GUEST_ROUNDS (default 1) times;
#   - soak: SOAK_MINUTES (default 0, none) of mixed load: 20 connections a
#     second, a `state` poll a second, a 10-key delivery every 5 s, a 4 MiB
#     upload every minute, 10 guest updates a second from 10 listed guests
#     (bench/soak_fakes.py), 20 ledger lines a second and a service that
#     prints 10 lines a second; threads, descriptors and the anonymous memory
#     sampled each minute and its slope per 10 minutes over the second half.
#     With SOAK_HEAPTRACK=FILE the soak's daemon runs under heaptrack, which
#     writes its record to FILE.zst.
# Only some of them: BURSTS (default "connections nodes deliveries jobs queue
# guests soak").
# The spending report has its own script (`bench/spend_report.sh`).
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov link_client
source "$(dirname "$0")/daemon.sh"
client="$build/bench/link_client"
connections=${CONNECTIONS:-100000}
jobs_due=${JOBS_DUE:-1000}
queued=${QUEUED:-100000}
soak_minutes=${SOAK_MINUTES:-0}
delivery_keys=${DELIVERY_KEYS:-100000 420000 950000}
deliveries=${DELIVERIES:-50}
guest_updates=${GUEST_UPDATES:-3000}
guest_count=${GUESTS:-100}
guest_variants=${GUEST_VARIANTS:-built}
guest_rounds=${GUEST_ROUNDS:-1}
nodes=${NODES:-50}
node_upload_mib=${NODE_UPLOAD_MIB:-4}
nodes_ended=${NODES_ENDED:-500}
bursts=${BURSTS:-connections nodes deliveries jobs queue guests soak}
wants() { [[ " $bursts " == *" $1 "* ]]; }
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
if wants connections; then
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
stop_daemon
fi

# ---- authenticated nodes ----
# Waits until the node client's output (the file) holds the line.
client_said() {  # file, line
  for _ in $(seq 3000); do
    grep -qx "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the node client did not say $2" >&2
  cat "$1" >&2
  exit 1
}
if wants nodes; then
# The nodes hold their connections until this FIFO's last writer closes it;
# its first line starts the uploads.
mkfifo "$work/nodes"
start_daemon
sleep 5
idle_rss=$(rss_mib)
idle_anon=$(anon_mib)
exec {hold}<>"$work/nodes"
"$client" uploads "$port" "$node_seed" "$nodes" "$node_upload_mib" 1 <"$work/nodes" {hold}>&- >"$work/nodes.out" &
client_pid=$!
client_said "$work/nodes.out" ready
settle
connected="resident $(rss_mib) MiB (anonymous $(anon_mib))"
reset_peak
echo go >&"$hold"
client_said "$work/nodes.out" uploaded
settle
printf '%s nodes: idle resident %s MiB (anonymous %s); connected: %s; peak %s MiB; 10 s after each uploaded %s MiB in 1 MiB chunks: resident %s MiB (anonymous %s)\n' \
  "$nodes" "$idle_rss" "$idle_anon" "$connected" "$(hwm_mib)" "$node_upload_mib" "$(rss_mib)" "$(anon_mib)"
exec {hold}>&-
wait "$client_pid" || true
stop_daemon

rm -rf "$work/data/inbox"
start_daemon
sleep 5
idle_rss=$(rss_mib)
idle_anon=$(anon_mib)
exec {hold}<>"$work/nodes"
"$client" idle "$port" "$node_seed" "$nodes_ended" <"$work/nodes" {hold}>&- >"$work/nodes.out" &
client_pid=$!
client_said "$work/nodes.out" ready
connected="resident $(rss_mib) MiB (anonymous $(anon_mib))"
reset_peak
exec {hold}>&-  # every node goes at once
wait "$client_pid" || true
settle
printf '%s nodes gone: idle resident %s MiB (anonymous %s); connected: %s; peak %s MiB; 10 s after they went: resident %s MiB (anonymous %s)\n' \
  "$nodes_ended" "$idle_rss" "$idle_anon" "$connected" "$(hwm_mib)" "$(rss_mib)" "$(anon_mib)"
stop_daemon
rm "$work/nodes"
fi

# ---- large deliveries ----
# Waits until the work folder holds no item file: every delivered item was
# taken by the executor and acknowledged.
drained() {
  for _ in $(seq 1200); do
    compgen -G "$work/data/work/*.json" >/dev/null || return 0
    sleep 0.1
  done
  echo "the queue did not drain" >&2
  exit 1
}
# The guest bot's token and COUNT listed guests from the id FIRST on; the
# settings without them are kept aside in ambrel.plain.json.
with_guests() {  # first, count
  cat >"$work/state/secrets.env" <<ENV
GUEST_BOT_TOKEN=123456789:AAHbenchTokenbenchTokenbench
ENV
  chmod 600 "$work/state/secrets.env"
  local guests
  guests=$(for g in $(seq "$1" $(($1 + $2 - 1))); do printf '{"id":"%s","name":"гость %s","can":["images","video","text"]},' "$g" "$g"; done)
  cp "$work/state/ambrel.json" "$work/ambrel.plain.json"
  cat >"$work/state/ambrel.json" <<JSON
{"mode":"standalone","workspace":"$work/home/w","data_dir":"$work/data","link_port":$port,"people":[${guests%,}]}
JSON
}
deliver_report() {  # label, frame bytes, idle resident, idle anonymous
  local peak
  peak=$(hwm_mib)
  printf '%s: idle resident %s MiB (anonymous %s); peak %s MiB, %s x the frame above idle; 10 s after: resident %s MiB (anonymous %s)\n' \
    "$1" "$3" "$4" "$peak" "$(awk -v p="$peak" -v i="$3" -v f="$2" 'BEGIN {printf "%.2f", (p - i) * 1048576 / f}')" \
    "$(rss_mib)" "$(anon_mib)"
}
if wants deliveries; then
start_daemon
sleep 5
idle_rss=$(rss_mib)
idle_anon=$(anon_mib)
first_keys=
for keys in $delivery_keys; do
  first_keys=${first_keys:-$keys}
  reset_peak
  line=$("$client" deliver "$port" "$node_seed" "$keys" 1)
  drained
  settle
  mb=$(sed -n 's/.*keys (\([0-9.]*\) MB).*/\1/p' <<<"$line")
  deliver_report "one delivery of $keys keys ($mb MB)" "$(awk -v m="$mb" 'BEGIN {print m * 1e6}')" "$idle_rss" "$idle_anon"
done
reset_peak
line=$("$client" deliver "$port" "$node_seed" "$first_keys" "$deliveries")
drained
settle
mb=$(sed -n 's/.*keys (\([0-9.]*\) MB).*/\1/p' <<<"$line")
deliver_report "$deliveries deliveries of $first_keys keys ($mb MB) in turn" "$(awk -v m="$mb" 'BEGIN {print m * 1e6}')" \
  "$idle_rss" "$idle_anon"
stop_daemon
fi

# ---- jobs due at once ----
if wants jobs; then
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
fi

# ---- a queue left full ----
if wants queue; then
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
stop_daemon
rm -rf "$work/data/work"
fi

# ---- a guest flood ----
# One flood through a fresh daemon, with the variables given (on top of
# daemon_env); prints the line of its figures under `label`. CPU time is the
# daemon's from the first update handed out to 75 s after the last; "last
# reply" is when the fake answered its last call, counted from the first
# update handed out.
guest_flood() {  # label, VAR=VALUE…
  local label=$1 ticks0 go done_at last replies
  shift
  rm -f "$work/flood.port" "$work/flood.go" "$work/flood.done" "$work/flood.replied"
  "$python" "$root/bench/guest_flood_fakes.py" "$work/flood.port" "$work/flood.go" "$work/flood.done" \
    "$work/flood.replied" "$guest_updates" 200 $(seq 2001 $((2000 + guest_count))) &
  local fake=$!
  extra_pids+=($fake)
  for _ in $(seq 100); do [ -s "$work/flood.port" ] && break; sleep 0.1; done
  daemon_env=(VIREZOV_TELEGRAM_API="http://127.0.0.1:$(cat "$work/flood.port")" "$@")
  start_daemon
  sleep 5
  idle_rss=$(rss_mib)
  idle_anon=$(anon_mib)
  idle_threads=$(ls "/proc/$daemon_pid/task" | wc -l)
  reset_peak
  ticks0=$(own_ticks)
  go=$(date +%s.%N)
  touch "$work/flood.go"
  for _ in $(seq 3000); do [ -s "$work/flood.done" ] && break; sleep 0.1; done
  [ -s "$work/flood.done" ] || { echo "the guest bot did not take the flood" >&2; exit 1; }
  sleep 75
  kill -0 "$daemon_pid" 2>/dev/null || { echo "the daemon ended during the run" >&2; cat "$work/err" >&2; exit 1; }
  read -r replies last <"$work/flood.replied"
  printf '%s: %s updates from %s guests: CPU %s s, %s replies, the last %s s after the first update; idle resident %s MiB (anonymous %s, %s threads); peak %s MiB; 75 s after the last update: resident %s MiB (anonymous %s, %s threads)\n' \
    "$label" "$guest_updates" "$guest_count" \
    "$(awk -v t=$(($(own_ticks) - ticks0)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')" "$replies" \
    "$(awk -v a="$go" -v b="$last" 'BEGIN {printf "%.1f", b - a}')" \
    "$idle_rss" "$idle_anon" "$idle_threads" "$(hwm_mib)" "$(rss_mib)" "$(anon_mib)" \
    "$(ls "/proc/$daemon_pid/task" | wc -l)"
  stop_daemon
  kill "$fake" 2>/dev/null || true
  wait "$fake" 2>/dev/null || true
  daemon_env=()
}
if wants guests; then
with_guests 2001 "$guest_count"
for _ in $(seq "$guest_rounds"); do
  for variant in $guest_variants; do
    case $variant in
      built) guest_flood "as built" ;;
      caches) guest_flood "caches kept" GLIBC_TUNABLES=glibc.malloc.tcache_count=7 ;;
      nocaches) guest_flood "no per-thread caches" GLIBC_TUNABLES=glibc.malloc.tcache_count=0 ;;
      *) echo "unknown guest flood variant: $variant" >&2; exit 2 ;;
    esac
  done
done
cp "$work/ambrel.plain.json" "$work/state/ambrel.json"
rm -f "$work/state/secrets.env"
fi

# ---- soak ----
if wants soak && [ "$soak_minutes" -gt 0 ]; then
"$python" "$root/bench/soak_fakes.py" "$work/fakes.port" 10 $(seq 1001 1010) &
extra_pids+=($!)
for _ in $(seq 100); do [ -s "$work/fakes.port" ] && break; sleep 0.1; done
with_guests 1001 10
mkdir -p "$work/state/manifests"
cat >"$work/bin/chatter" <<'SH'
#!/bin/sh
n=0
while :; do n=$((n + 1)); echo "строка $n: всё идёт своим чередом"; sleep 0.1; done
SH
chmod +x "$work/bin/chatter"
cat >"$work/state/manifests/chatter.json" <<JSON
{"id":"chatter","name":"Болтун","kind":"service","modes":["standalone"],"start":{"cmd":"$work/bin/chatter"}}
JSON
daemon_env=(VIREZOV_TELEGRAM_API="http://127.0.0.1:$(cat "$work/fakes.port")")
if [ -n "${SOAK_HEAPTRACK:-}" ]; then daemon_wrapper=(/usr/bin/heaptrack -o "$SOAK_HEAPTRACK"); fi
start_daemon
sleep 5
loads=()
# Link traffic: plain connections, a poll a second, a delivery every 5 s, an upload a minute.
( while :; do connect_burst 20; "$client" state "$port" "$node_seed" машина 1 >/dev/null 2>&1; sleep 1; done ) &
loads+=($!)
( n=0; while :; do n=$((n + 1)); "$client" deliver "$port" "$node_seed" 10 1 >/dev/null 2>&1; sleep 5; done ) &
loads+=($!)
( while :; do
    head -c $((4 << 20)) /dev/urandom >"$work/upload.bin"
    "$client" upload "$port" "$node_seed" "$work/upload.bin" 4 >/dev/null 2>&1
    rm -f "$work/data/inbox/"* 2>/dev/null
    sleep 60
  done ) &
loads+=($!)
# The ledger: 20 lines a second, as the writers put them.
( n=0; while :; do
    for _ in $(seq 20); do
      n=$((n + 1))
      printf '{"at":%s,"source":"chat","provider":"anthropic","model":"m","usd":0.001,"note":"","state":"confirmed","request":null}\n' "$(date +%s)"
    done >>"$work/state/расходы.jsonl"
    sleep 1
  done ) &
loads+=($!)
samples=()
threads() { ls "/proc/$daemon_pid/task" | wc -l; }
fds() { ls "/proc/$daemon_pid/fd" | wc -l; }
echo "soak: at the start threads $(threads), descriptors $(fds), anonymous $(anon_mib) MiB"
for m in $(seq "$soak_minutes"); do
  sleep 60
  kill -0 "$daemon_pid" 2>/dev/null || { echo "the daemon ended during the soak" >&2; cat "$work/err" >&2; exit 1; }
  samples+=("$(anon_mib)")
  echo "  minute $m: anonymous ${samples[-1]} MiB, resident $(rss_mib) MiB, threads $(threads), descriptors $(fds)"
done
kill "${loads[@]}" 2>/dev/null || true
wait "${loads[@]}" 2>/dev/null || true
printf '%s\n' "${samples[@]}" | awk -v n="$soak_minutes" '
  { y[NR] = $1 }
  END {
    h = int(n / 2) + 1; k = 0; sx = sy = sxx = sxy = 0
    for (i = h; i <= n; i++) { k++; sx += i; sy += y[i]; sxx += i * i; sxy += i * y[i] }
    slope = k > 1 ? (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0
    printf "soak of %d min: anonymous %.1f MiB after the first minute, %.1f at the end, slope over the second half %.2f MiB per 10 min\n",
      n, y[1], y[n], 10 * slope
  }'
stop_daemon
daemon_env=()
daemon_wrapper=()
cp "$work/ambrel.plain.json" "$work/state/ambrel.json"
rm -rf "$work/state/manifests" "$work/state/secrets.env"
fi
