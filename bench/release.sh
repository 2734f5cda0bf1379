# Sourced by the benchmark scripts: sets $root and $build (BUILD, else
# build/release), configures an optimised tree there once, and builds the
# targets given to `build_release` (JOBS jobs at once, 3 by default), showing
# the build log only when it fails. With NO_BUILD=1 the tree is taken as it
# stands (a copy of binaries built elsewhere, say).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}

build_release() {
  [ -n "${NO_BUILD:-}" ] && return 0
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIREZOV_TESTS=OFF >/dev/null
  fi
  local log
  if ! log=$(cmake --build "$build" -j "${JOBS:-3}" --target "$@" 2>&1); then
    echo "$log" | tail -40 >&2
    exit 1
  fi
}
