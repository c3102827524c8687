#!/usr/bin/env bash
# Stops a test object store started by s3-gateway-start.sh and removes its
# directory.
#
#   scripts/s3-gateway-stop.sh [--keep] [DIR]     # DIR defaults to $S3GW_DIR
#
# Ends only the processes whose PIDs the start script recorded in
# $DIR/pids/, and only while they still run from that directory's
# configuration (a PID reused by another process is left alone). Waits for
# them to exit (SIGTERM, then SIGKILL after 20 s). --keep leaves the
# directory in place (logs for a post-mortem).
set -euo pipefail

keep=0
if [[ "${1:-}" == "--keep" ]]; then
  keep=1
  shift
fi
dir="${1:-${S3GW_DIR:-}}"
if [[ -z "$dir" || ! -d "$dir" ]]; then
  echo "s3-gateway-stop: no gateway directory given (argument or S3GW_DIR)" >&2
  exit 1
fi
dir="$(cd "$dir" && pwd)"
conf="$dir/ceph.conf"

# True when PID runs with this gateway's configuration file.
ours() {
  local pid="$1"
  [[ -r "/proc/$pid/cmdline" ]] && tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF "$conf"
}

pids=()
# The gateway first, the monitor last: the OSD reports its shutdown to the monitor.
for name in rgw osd.0 mon.a; do
  f="$dir/pids/$name.pid"
  [[ -f "$f" ]] || continue
  pid="$(cat "$f")"
  if [[ "$pid" =~ ^[0-9]+$ ]] && ours "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    pids+=("$pid")
  fi
done

deadline=$((SECONDS + 20))
# Once signalled, a daemon may clear its command line while it winds down,
# and its main thread shows as a zombie while other threads still run, so
# wait on the PID and its threads.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null && return 0
  local tasks=("/proc/$1/task"/*)
  ((${#tasks[@]} > 1))
}
for pid in "${pids[@]+"${pids[@]}"}"; do
  while alive "$pid"; do
    if ((SECONDS >= deadline)); then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.2
      break
    fi
    sleep 0.2
  done
done

if ((keep == 0)); then
  rm -rf "$dir"
fi
