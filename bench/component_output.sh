#!/usr/bin/env bash
# A supervised service that prints MIB (default 200) MiB without a line break
# and then keeps its output open, as download progress does: the daemon's
# resident memory once everything was read, and its peak (target: under
# 30 MB), beside the same amount printed as 100-byte lines in the same run.
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov
source "$(dirname "$0")/daemon.sh"
mib=${MIB:-200}

# One run: the service prints through `filter` (none: no line breaks).
run() {  # label filter
  rm -rf "$work/state/manifests" "$work/done"
  mkdir -p "$work/state/manifests"
  cat >"$work/bin/chatter" <<SH
#!/bin/sh
head -c $((mib << 20)) /dev/zero | tr '\\0' x $2
touch "$work/done"
exec sleep 3600
SH
  chmod +x "$work/bin/chatter"
  cat >"$work/state/manifests/chatter.json" <<JSON
{"id":"chatter","name":"Болтун","kind":"service","modes":["standalone"],"start":{"cmd":"$work/bin/chatter"}}
JSON
  local t0
  t0=$(date +%s.%N)
  start_daemon
  for _ in $(seq 1200); do [ -e "$work/done" ] && break; sleep 0.1; done
  [ -e "$work/done" ] || { echo "the service did not finish printing" >&2; exit 1; }
  local secs
  secs=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  sleep 2
  echo "$1: resident $(rss_mib) MiB (peak $(hwm_mib) MiB), all read in $secs s"
  stop_daemon
}

echo "$mib MiB of service output"
run "without a line break" ""
run "in 100-byte lines (baseline)" "| fold -w 99"
