#!/usr/bin/env bash
# Development and test tool: starts the fake platform (gRPC-Web stand-in for
# the warehouse and security-token services) on a free port of 127.0.0.1 and
# prints its base URL and process id. Installs the Node packages and generates
# the message code on first use (prepare.sh).
#
#   test/fake-platform/start.sh [--config FILE] [--record FILE] [--tls-cert F --tls-key F]
#
# Output (stdout): "url=http://127.0.0.1:PORT" and "pid=PID"; the server's own
# output goes to $FAKE_PLATFORM_LOG (default: a file under the state directory).
# Stop it with: kill PID
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
state="${FAKE_PLATFORM_STATE:-$(mktemp -d -t fake-platform.XXXXXX)}"
log="${FAKE_PLATFORM_LOG:-$state/server.log}"

"$here/prepare.sh"

port_file="$state/port"
rm -f "$port_file"
setsid node "$here/server.js" --port-file "$port_file" "$@" </dev/null >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$port_file" ] || { echo "fake platform did not start" >&2; kill "$pid"; exit 1; }
scheme=http
case " $* " in *" --tls-cert "*) scheme=https ;; esac
echo "url=$scheme://127.0.0.1:$(cat "$port_file")"
echo "pid=$pid"
