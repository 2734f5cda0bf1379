#!/usr/bin/env bash
# `virezov spend` over a generated ledger of LINES lines (default 1,000,000;
# this month's lines of several sources and providers, some submissions left
# open, a few damaged lines), timed against `wc -l` of the same file in the
# same run. Prints the best wall time of RUNS runs (default 3) of each, their
# ratio, and the report's peak resident memory; with a second size (HALF, half
# the lines) the memory of both, to show whether it stays flat as the ledger
# grows. Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov
bin=${BIN:-"$build/apps/virezov/virezov"}
lines=${LINES:-1000000}
runs=${RUNS:-3}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/spend-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TZ=UTC
unset USERPROFILE
mkdir -p "$HOME"

# A ledger of n lines in the current month, in $1/расходы.jsonl.
make_ledger() {
  local dir=$1 n=$2
  mkdir -p "$dir"
  python3 "$(dirname "$0")/ledger.py" "$dir/расходы.jsonl" "$n"
}

# Best wall seconds of $runs runs of a command, and the peak resident KiB of the last.
measure() {
  local best= peak=
  for ((r = 0; r < runs; r++)); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1
    read -r secs kib < "$work/time"
    peak=$kib
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
  done
  echo "$best $peak"
}

report() {
  local n=$1 dir="$work/state-$1"
  make_ledger "$dir" "$n"
  local file="$dir/расходы.jsonl"
  read -r wc_s _ < <(measure wc -l "$file")
  read -r ours_s ours_kib < <(AMBREL_STATE_DIR="$dir" measure "$bin" spend)
  awk -v n="$n" -v w="$wc_s" -v o="$ours_s" -v k="$ours_kib" -v size="$(stat -c %s "$file")" 'BEGIN {
    printf "%d lines (%.0f MB): virezov spend %.2f s, peak %.1f MiB; wc -l %.2f s; ratio %.1f\n",
           n, size / 1e6, o, k / 1024, w, (w > 0 ? o / w : 0)
  }'
}

report $((lines / 2))
report "$lines"
