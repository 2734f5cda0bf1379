#!/usr/bin/env bash
# Upload throughput of `virezov serve` over the link on loopback: one file
# (SIZE_MIB, default 512) uploaded to the daemon (TLS, WebSocket, signed
# handshake, the inbox with its digest check) by the Python node of the tests
# and by a C++ node, each compared with raw TLS throughput of
# `openssl s_server`/`s_client` (Ed25519 certificate, the same file) measured
# in the same run, and the C++ node also with a tuned raw TLS sender (1 MiB
# writes into the same s_server). Targets: the C++ node at 0.85 × raw TLS or
# better. The C++ node and the raw figures it is compared with run RUNS times
# in turn (default 5); their medians are printed, and the median of the
# ratios pair by pair, so that a busy machine disturbs the ratio less; beside
# them the daemon's CPU time per upload (user + system, from its start to the
# stored answer). Each upload goes to a daemon started afresh with an empty
# inbox. Prints MB/s (10^6 bytes per second) and the ratio to each raw figure.
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
size_mib=${SIZE_MIB:-512}
runs=${RUNS:-5}
build_release virezov link_client
source "$(dirname "$0")/daemon.sh"
hz=$(getconf CLK_TCK)

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/file.bin"
bytes=$(stat -c %s "$work/file.bin")
# The daemon's link key, given as the file it falls back to, so that the
# Python node knows the key to check.
brain_seed=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
(umask 077 && printf '%s\n' "$brain_seed" >"$work/state/link.key")
brain_key=$("$python" -c "import nacl.signing, sys; print(nacl.signing.SigningKey(bytes.fromhex(sys.argv[1])).verify_key.encode().hex())" "$brain_seed")

# Starts the daemon with an empty inbox and waits for its first snapshots.
start_serve() {
  rm -rf "$work/data/inbox"
  start_daemon
  sleep 2
}

# Raw TLS: s_client sends the file and s_server writes what it reads to a
# reader that stops at the file's length; seconds from the client's start to
# that reader's end. s_server's standard input is a FIFO held open here, since
# it ends the connection at the end of its input.
openssl req -x509 -newkey ed25519 -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 -nodes -subj /CN=bench \
  >/dev/null 2>&1
mkfifo "$work/server_input"
raw_tls() {
  local p server client t0
  p=$("$python" -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])")
  rm -f "$work/raw_done"
  exec 3<>"$work/server_input"
  openssl s_server -accept "127.0.0.1:$p" -cert "$work/cert.pem" -key "$work/key.pem" -naccept 1 -quiet \
    <"$work/server_input" 2>/dev/null | { head -c "$bytes" >/dev/null; date +%s%N >"$work/raw_done"; } &
  server=$!
  for _ in $(seq 100); do ss -Hltn "sport = :$p" | grep -q . && break; sleep 0.05; done
  t0=$(date +%s%N)
  openssl s_client -connect "127.0.0.1:$p" -quiet -nocommands <"$work/file.bin" >/dev/null 2>&1 &
  client=$!
  while [ ! -s "$work/raw_done" ]; do sleep 0.01; done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  exec 3>&-
  wait "$server" 2>/dev/null || true
  "$python" -c "print(($(cat "$work/raw_done") - $t0) / 1e9)"
}

# Raw TLS with a tuned sender: the same s_server, and the C++ node's TLS alone
# writing the file in 1 MiB pieces (each one TLS write of full records), timed
# from the end of its handshake, as the nodes are timed from their offer.
raw_tls_big() {
  local p server
  p=$("$python" -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])")
  rm -f "$work/raw_done" "$work/raw_start"
  exec 3<>"$work/server_input"
  openssl s_server -accept "127.0.0.1:$p" -cert "$work/cert.pem" -key "$work/key.pem" -naccept 1 -quiet \
    <"$work/server_input" 2>/dev/null | { head -c "$bytes" >/dev/null; date +%s%N >"$work/raw_done"; } &
  server=$!
  for _ in $(seq 100); do ss -Hltn "sport = :$p" | grep -q . && break; sleep 0.05; done
  "$build/bench/link_client" tls "$p" "$work/file.bin" <"$work/server_input" >"$work/raw_start" &
  local client=$!
  while [ ! -s "$work/raw_done" ]; do sleep 0.01; done
  for _ in $(seq 500); do [ -s "$work/raw_start" ] && break; sleep 0.01; done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  exec 3>&-
  wait "$server" 2>/dev/null || true
  "$python" -c "print(($(cat "$work/raw_done") - $(cat "$work/raw_start")) / 1e9)"
}

python_upload() {
  start_serve
  local answer
  answer=$(printf '%s\n' '{"op":"connect"}' \
    "{\"op\":\"upload\",\"path\":\"$work/file.bin\",\"name\":\"bench.bin\",\"chunk\":1048576}" |
    "$python" "$root/tests/fakes/node_client.py" --port "$port" --seed "$node_seed" --brain "$brain_key" | tail -1)
  stop_daemon
  "$python" -c "import json, sys; a = json.loads(sys.argv[1]); assert a['stored']['outcome'] == 'stored', a; print(a['seconds'])" "$answer"
}

# Seconds of the upload, then the daemon's CPU seconds over it.
cpp_upload() {
  start_serve
  local ticks secs
  ticks=$(own_ticks)
  secs=$("$build/bench/link_client" upload "$port" "$node_seed" "$work/file.bin")
  echo "$secs $(awk -v t=$(($(own_ticks) - ticks)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')"
  stop_daemon
}

report() {  # name seconds raw_seconds [baseline name]
  "$python" -c "
import sys
name, secs, raw, base = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
b = $bytes
print(f'{name:<34} {b / secs / 1e6:8.1f} MB/s   {secs and raw / secs:5.2f} x {base} ({b / raw / 1e6:.1f} MB/s)')
" "$1" "$2" "$3" "${4:-raw TLS}"
}

echo "upload of $size_mib MiB to virezov serve over TLS on loopback"
raw=$(raw_tls)
py=$(python_upload)
report "python node (websockets)" "$py" "$raw"
raws=() bigs=() cpps=() cpus=()
for _ in $(seq "$runs"); do
  raws+=("$(raw_tls)")
  bigs+=("$(raw_tls_big)")
  read -r secs cpu < <(cpp_upload)
  cpps+=("$secs")
  cpus+=("$cpu")
done
"$python" -c "
import statistics, sys
b = $bytes
raw, big, cpp, cpu = ([float(x) for x in a.split()] for a in sys.argv[1:5])
def mbs(s): return b / s / 1e6
m = statistics.median
print(f'C++ node (Beast), median of {len(cpp)}: {mbs(m(cpp)):.1f} MB/s (min {mbs(max(cpp)):.1f}, max {mbs(min(cpp)):.1f}); '
      f'daemon CPU median {m(cpu):.2f} s (min {min(cpu):.2f}, max {max(cpu):.2f})')
print(f'  raw TLS: median {mbs(m(raw)):.1f} MB/s; ratio of medians {m(raw) / m(cpp):.2f}, '
      f'median of pair ratios {m(r / c for r, c in zip(raw, cpp)):.2f} (min {min(r / c for r, c in zip(raw, cpp)):.2f}; '
      f'target >= 0.85)')
print(f'  raw TLS, 1 MiB writes: median {mbs(m(big)):.1f} MB/s; ratio of medians {m(big) / m(cpp):.2f}, '
      f'median of pair ratios {m(r / c for r, c in zip(big, cpp)):.2f} (min {min(r / c for r, c in zip(big, cpp)):.2f})')
" "${raws[*]}" "${bigs[*]}" "${cpps[*]}" "${cpus[*]}"
