#!/usr/bin/env bash
# The "spend" snapshot over a spending ledger of LINES (default 10^6) lines of
# this month: `virezov serve`'s resident memory once its first pass is done and
# its peak (target: under 40 MB) beside the same daemon with an empty ledger,
# then, in a small program, the first pass and a cycle with nothing new
# (target: under 1 ms) beside re-totalling the month's entries held in memory.
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov spend_bench
source "$(dirname "$0")/daemon.sh"
lines=${LINES:-1000000}
ledger="$work/state/расходы.jsonl"

# Settles once the daemon used no CPU for two seconds in a row.
settle() {
  local last now quiet=0
  last=$(own_ticks)
  for _ in $(seq 300); do
    sleep 1
    now=$(own_ticks)
    if [ $((now - last)) -le 2 ]; then quiet=$((quiet + 1)); else quiet=0; fi
    last=$now
    [ "$quiet" -ge 2 ] && return 0
  done
}

start_daemon
settle
cpu() { awk -v t="$(own_ticks)" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }'; }
echo "empty ledger: resident $(rss_mib) MiB (peak $(hwm_mib) MiB), CPU so far $(cpu) s"
stop_daemon

"$python" "$(dirname "$0")/ledger.py" "$ledger" "$lines"
echo "ledger of $lines lines, $(($(stat -c %s "$ledger") >> 20)) MiB"
start_daemon
settle
echo "daemon after its first pass: resident $(rss_mib) MiB (peak $(hwm_mib) MiB), CPU so far $(cpu) s"
stop_daemon
"$build/bench/spend_bench" "$ledger"
