#!/usr/bin/env bash
# Today's calendar from a feed of EVENTS (default 1,000) daily and weekly
# events whose starts lie YEARS (default 20) back: the best time of reading,
# expanding and listing them, and the peak resident memory (targets: under
# 200 ms and under 50 MB); then feeds of rare rules that start far back (100
# and 200 events, and 1 MiB), read one after another (target: under 1 s
# together). Builds an optimised tree under build/release unless BUILD names
# another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release calendar_bench
"$build/bench/calendar_bench" "${EVENTS:-1000}" "${YEARS:-20}" "${RUNS:-5}"
