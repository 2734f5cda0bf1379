#!/usr/bin/env bash
# The link of a running `virezov serve` under load, each figure beside its
# baseline from the same run:
#   - deliveries: an item of KEYS keys (default 100000, about 2 MB) and, sent
#     from another node while it is handled, a 10-key item; milliseconds to
#     each `ack` (targets: under 300 ms and under 50 ms) beside a 10-key item
#     alone;
#   - `state` replies: the components snapshot made about 39 KB large by extra
#     manifests (target: median under 5 ms) beside the small "машина" one;
#   - memory: resident with nobody connected, with 50 idle authenticated nodes
#     (target: under 22 MB), and with 4 nodes idle after 64 MiB uploads in
#     4 MiB chunks (target: under 25 MB).
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov link_client
source "$(dirname "$0")/daemon.sh"
keys=${KEYS:-100000}
client="$build/bench/link_client"

# Extra tools with long descriptions: the components snapshot grows to about 39 KB.
mkdir -p "$work/state/manifests"
description=$(printf 'Описание инструмента для проверки больших ответов. %.0s' $(seq 12))
for i in $(seq -w 1 29); do
  cat >"$work/state/manifests/extra-$i.json" <<JSON
{"id":"extra-$i","name":"Инструмент $i","kind":"tool","description":"$description","explain":"$description"}
JSON
done

start_daemon
sleep 3  # the first snapshots
idle_rss=$(rss_mib)

echo "deliveries:"
"$client" deliver "$port" "$node_seed" 10 20 | sed 's/^/  alone: /'
"$client" deliver "$port" "$node_seed" "$keys" 5 | sed 's/^/  /'

echo "state replies:"
"$client" state "$port" "$node_seed" машина 200 | sed 's/^/  /'
"$client" state "$port" "$node_seed" components 200 | sed 's/^/  /'

echo "memory:"
# The nodes hold their connections until this FIFO's last writer closes it.
fifo="$work/hold"
mkfifo "$fifo"
stop_daemon
rm -rf "$work/data/work"  # the delivered items: a fresh daemon holds none
start_daemon
sleep 3
before=$(rss_mib)
exec {hold}<>"$fifo"
"$client" idle "$port" "$node_seed" 50 <"$fifo" {hold}>&- >"$work/idle.out" &
extra_pids+=($!)
for _ in $(seq 600); do grep -q ready "$work/idle.out" && break; sleep 0.1; done
sleep 2
echo "  50 idle nodes: resident $(rss_mib) MiB (peak $(hwm_mib) MiB); nobody connected: $before MiB"
exec {hold}>&-
wait "${extra_pids[@]}" 2>/dev/null || true

stop_daemon
rm -rf "$work/data/work" "$work/data/inbox"
start_daemon
sleep 3
before=$(rss_mib)
head -c $((64 << 20)) /dev/urandom >"$work/upload.bin"
exec {hold}<>"$fifo"
for i in 1 2 3 4; do
  cp "$work/upload.bin" "$work/upload-$i.bin"
  printf '%s' "$i" >>"$work/upload-$i.bin"  # four different files
  "$client" upload "$port" "$node_seed" "$work/upload-$i.bin" 4 hold <"$fifo" {hold}>&- >"$work/upload-$i.out" &
  extra_pids+=($!)
done
for i in 1 2 3 4; do
  for _ in $(seq 600); do [ -s "$work/upload-$i.out" ] && break; sleep 0.1; done
done
sleep 2
echo "  4 nodes idle after 64 MiB uploads in 4 MiB chunks: resident $(rss_mib) MiB (peak $(hwm_mib) MiB); nobody connected: $before MiB"
exec {hold}>&-
wait "${extra_pids[@]}" 2>/dev/null || true
