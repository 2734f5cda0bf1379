#!/usr/bin/env bash
# `virezov spend` over a generated ledger of LINES lines (default 1,000,000;
# this month's lines of several sources and providers, some submissions left
# open, a few damaged lines), timed against `wc -l` of the same file in the
# same run. Prints the best wall time of RUNS runs (default 3) of each, their
# ratio, and the report's peak resident memory, beside an awk script that
# computes the same totals (target: at most 1.3 times its time); with a second
# size (half the lines) the memory of both, to show whether it stays flat as
# the ledger grows. Builds an optimised tree under build/release unless BUILD names another.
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

# The same totals as an awk script computes them from the written form of the
# lines (by source, by provider, the open submissions), for scale.
cat >"$work/totals.awk" <<'AWK'
{
  if (!match($0, /"source":"[^"]*"/)) next
  src = substr($0, RSTART + 10, RLENGTH - 11)
  match($0, /"provider":"[^"]*"/); prov = substr($0, RSTART + 12, RLENGTH - 13)
  match($0, /"usd":[-0-9.eE+]*/); usd = substr($0, RSTART + 6, RLENGTH - 6) + 0
  sum += usd; by_src[src] += usd; n_src[src]++; by_prov[prov] += usd
  if (match($0, /"request":"[^"]*"/)) {
    req = substr($0, RSTART + 11, RLENGTH - 12)
    if (index($0, "\"state\":\"unknown\"")) open[req] = 1
    else if (index($0, "\"state\":\"confirmed\"")) delete open[req]
  }
}
END {
  printf "%.2f\n", sum
  for (s in by_src) printf "%s %.2f %d\n", s, by_src[s], n_src[s]
  for (p in by_prov) printf "%s %.2f\n", p, by_prov[p]
  for (r in open) print r
}
AWK

report() {
  local n=$1 dir="$work/state-$1"
  make_ledger "$dir" "$n"
  local file="$dir/расходы.jsonl"
  read -r wc_s _ < <(measure wc -l "$file")
  read -r awk_s awk_kib < <(measure awk -f "$work/totals.awk" "$file")
  read -r ours_s ours_kib < <(AMBREL_STATE_DIR="$dir" measure "$bin" spend)
  awk -v n="$n" -v w="$wc_s" -v a="$awk_s" -v ak="$awk_kib" -v o="$ours_s" -v k="$ours_kib" \
    -v size="$(stat -c %s "$file")" 'BEGIN {
    printf "%d lines (%.0f MB): virezov spend %.2f s, peak %.1f MiB; wc -l %.2f s, ratio %.1f; awk totals %.2f s (peak %.1f MiB), ratio %.2f\n",
           n, size / 1e6, o, k / 1024, w, (w > 0 ? o / w : 0), a, ak / 1024, (a > 0 ? o / a : 0)
  }'
}

report $((lines / 2))
report "$lines"
