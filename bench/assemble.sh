#!/usr/bin/env bash
# A 30-second reel of six shots assembled on ffmpeg from testsrc clips (five
# captioned, five voice lines): wall time and the part of it beyond ffmpeg's
# and ffprobe's own (target: under 5 %), then the captioned shots in one
# ffmpeg pass each beside the two they take. Builds an optimised tree under
# build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release assemble_bench
"$build/bench/assemble_bench" "${RUNS:-3}"
