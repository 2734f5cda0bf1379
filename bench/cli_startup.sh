#!/usr/bin/env bash
# Start-up cost of a trivial command: runs `virezov devices` (or the command
# given as arguments) RUNS times (default 500) and `/bin/true` as many times in
# the same run, alternating in ROUNDS blocks (default 5), and prints the best
# time per run of each and their ratio. State and home folders are fresh and
# empty, so the command reads nothing of the user's. Builds an optimised tree
# under build/release unless BUILD names another.
set -euo pipefail
source "$(dirname "$0")/release.sh"
build_release virezov
bin=${BIN:-"$build/apps/virezov/virezov"}
runs=${RUNS:-500}
rounds=${ROUNDS:-5}
per_round=$(( (runs + rounds - 1) / rounds ))
command=("$@")
[ ${#command[@]} -gt 0 ] || command=(devices)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/cli-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT
export AMBREL_STATE_DIR="$work/state" HOME="$work/home"
unset USERPROFILE
mkdir -p "$HOME"

now() { date +%s%N; }
# Nanoseconds for $per_round runs of the given program.
block() {
  local t0 t1
  t0=$(now)
  for ((i = 0; i < per_round; i++)); do "$@" >/dev/null 2>&1 || true; done
  t1=$(now)
  echo $((t1 - t0))
}

best_true= best_ours=
for ((r = 0; r < rounds; r++)); do
  t=$(block /bin/true)
  o=$(block "$bin" "${command[@]}")
  if [ -z "$best_true" ] || [ "$t" -lt "$best_true" ]; then best_true=$t; fi
  if [ -z "$best_ours" ] || [ "$o" -lt "$best_ours" ]; then best_ours=$o; fi
done
awk -v t="$best_true" -v o="$best_ours" -v n="$per_round" -v what="virezov ${command[*]}" 'BEGIN {
  printf "%s: %.3f ms per run; /bin/true: %.3f ms per run; ratio %.2f (best of blocks of %d runs)\n",
         what, o / n / 1e6, t / n / 1e6, o / t, n
}'
