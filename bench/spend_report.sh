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
  python3 - "$dir/расходы.jsonl" "$n" <<'PY'
import json, sys, time
path, n = sys.argv[1], int(sys.argv[2])
now = int(time.time())
sources = ["chat", "jobs", "meetings", "video", "images", "footage", "text", "panels"]
providers = ["fal", "elevenlabs", "anthropic", "openai"]
with open(path, "w", encoding="utf-8") as f:
    for i in range(n):
        at = now - (i % 3600)
        if i % 1000 == 999:
            f.write('{"at":%d,"source":"chat","provider":"fal"\n' % at)  # damaged
            continue
        if i % 10 == 0:
            e = {"at": at, "source": "images", "provider": "fal", "model": "fal-ai/flux/dev", "usd": 0.025,
                 "note": "картинка", "state": "unknown", "request": "req-%d" % i}
        elif i % 10 == 1 and i % 1000 != 11:  # one submission in a hundred stays open
            e = {"at": at, "source": "images", "provider": "fal", "model": "fal-ai/flux/dev", "usd": 0,
                 "note": "результат получен", "state": "confirmed", "request": "req-%d" % (i - 1)}
        else:
            e = {"at": at, "source": sources[i % 8], "provider": providers[i % 4], "model": "m-%d" % (i % 7),
                 "usd": 0.001 * (i % 13), "note": "", "state": "confirmed", "request": None}
        f.write(json.dumps(e, ensure_ascii=False, separators=(",", ":")) + "\n")
PY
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
