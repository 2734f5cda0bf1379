#!/usr/bin/env bash
# Batches of paid requests from a fake fal queue on loopback: 3 stills and 6
# clips, each ready DELAY_MS after its submission, files sent at RATE_KIB KiB/s;
# wall time with the waits in turn and overlapped, as ratios to one request
# alone (target: overlapped at most 1.3×). Builds an optimised tree under
# build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release fetch_bench
"$build/bench/fetch_bench" "${DELAY_MS:-2000}" "${RATE_KIB:-4096}" "${STILL_KIB:-256}" "${CLIP_KIB:-1024}"
