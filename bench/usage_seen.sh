#!/usr/bin/env bash
# The runtime usage pass over SESSIONS (default 30000) session files: the first
# pass, a pass with nothing new and whether it rewrote the seen-state file, the
# seen state's text alone, beside listing the same files with their sizes.
# Builds an optimised tree under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release usage_bench
sessions=${SESSIONS:-30000}
work=$(mktemp -d "${TMPDIR:-/var/tmp}/usage-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/state"
AMBREL_STATE_DIR="$work/state" "$build/bench/usage_bench" "$work/profile" "$sessions"
