#!/usr/bin/env bash
# Finding a shoot by its id among SHOOTS (default 1,000) shoot folders made by
# the program in a temporary folder: the best and the median of RUNS lookups
# (target: under 0.5 s). Builds an optimised tree under build/release unless
# BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release find_shoot_bench
"$build/bench/find_shoot_bench" "${SHOOTS:-1000}" "${RUNS:-5}"
