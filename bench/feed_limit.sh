#!/usr/bin/env bash
# Hostile calendar feeds through a job run's calendar block, each in a process
# of its own against a server on 127.0.0.1: 200 MiB announced by its length,
# 200 MiB with no length, an endless chunked body as fast as it is read, an
# endless trickle (with a 3 s time limit), and a real feed just under the size
# limit. Prints per feed the reason (or what was read), the wall time, and the
# peak resident memory's rise over a small feed read the same way (targets:
# refused with the limit's reason within the time limit, under 64 MB more).
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release feed_limit_bench
for feed in huge unsized endless; do "$build/bench/feed_limit_bench" $feed; done
"$build/bench/feed_limit_bench" trickle "${TRICKLE_MS:-3000}"
"$build/bench/feed_limit_bench" near
