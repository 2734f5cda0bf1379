# Sourced by the benchmarks that run `virezov serve`: a fresh home, state and
# data folder under $work, one trusted node (its seed in $node_seed), and
# helpers to start the daemon and read its resident memory and CPU time.
# Expects release.sh to be sourced first and `virezov` built.
python=/usr/bin/python3
work=$(mktemp -d "${TMPDIR:-/var/tmp}/virezov-bench-XXXXXX")
daemon_pid=
extra_pids=()
cleanup_daemon() {
  for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$daemon_pid" ] && stop_daemon
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup_daemon EXIT

mkdir -p "$work/home" "$work/state" "$work/data" "$work/bin"
chmod 700 "$work/state"
port=$("$python" -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])")
node_seed=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
node_key=$("$python" -c "import nacl.signing, sys; print(nacl.signing.SigningKey(bytes.fromhex(sys.argv[1])).verify_key.encode().hex())" "$node_seed")
settings_extra=${settings_extra:-}
cat >"$work/state/ambrel.json" <<JSON
{"mode":"standalone","workspace":"$work/home/w","data_dir":"$work/data","link_port":$port$settings_extra}
JSON
cat >"$work/state/trusted.json" <<JSON
{"devices":[{"name":"ноутбук","key":"$node_key","role":"node","paired_at":$(date +%s)}]}
JSON

# Starts the daemon (PATH: $work/bin, then the system folders; ASAN_OPTIONS
# when set, for a sanitizer build; more variables from the array daemon_env)
# and waits until it listens.
# A command in daemon_wrapper (a profiler) runs the daemon as its child; the
# figures are then the daemon's own, and stopping it ends the wrapper too.
daemon_env=()
daemon_wrapper=()
wrapper_pid=
start_daemon() {
  env -i HOME="$work/home" AMBREL_STATE_DIR="$work/state" COMPUTERNAME=bench-mac PATH="$work/bin:/usr/bin:/bin" \
    VIREZOV_KEYCHAIN_FILE="$work/home/keychain" LANG=C.UTF-8 ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} \
    "${daemon_env[@]}" "${daemon_wrapper[@]}" "$build/apps/virezov/virezov" serve >"$work/out" 2>"$work/err" &
  daemon_pid=$!
  if [ "${#daemon_wrapper[@]}" -gt 0 ]; then
    wrapper_pid=$daemon_pid
    daemon_pid=
    for _ in $(seq 600); do
      for p in $(cat /proc/"$wrapper_pid"/task/*/children 2>/dev/null); do
        [ "$(cat /proc/"$p"/comm 2>/dev/null)" = virezov ] && daemon_pid=$p
      done
      [ -n "$daemon_pid" ] && break
      sleep 0.1
    done
  fi
  for _ in $(seq 600); do
    grep -q "слушает на" "$work/out" 2>/dev/null && return 0
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the daemon did not start listening" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
}
# The daemon's children (services it started, each in a process group of its own).
daemon_children() { cat /proc/"$daemon_pid"/task/*/children 2>/dev/null || true; }
stop_daemon() {
  local kids
  kids=$(daemon_children)
  kill "$daemon_pid" 2>/dev/null || true
  for k in $kids; do kill -- "-$k" 2>/dev/null || kill "$k" 2>/dev/null || true; done
  wait "$daemon_pid" 2>/dev/null || true
  if [ -n "$wrapper_pid" ]; then
    wait "$wrapper_pid" 2>/dev/null || true
    wrapper_pid=
  fi
  daemon_pid=
}

# Resident memory now and its peak, in MiB.
rss_mib() { awk '$1 == "VmRSS:" {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status"; }
hwm_mib() { awk '$1 == "VmHWM:" {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status"; }
# The anonymous part of the resident memory, in MiB: the daemon's own, without
# the pages of the binary and the libraries mapped into it.
anon_mib() { awk '$1 == "RssAnon:" {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status"; }
# CPU ticks of the daemon itself, and of the children it has reaped.
own_ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
children_ticks() { awk '{print $16 + $17}' "/proc/$daemon_pid/stat"; }
