#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is needed, builds
# wukd and wukctl, starts a local S3 gateway (Ceph RADOS Gateway over HTTPS
# with its own CA), the fake platform (a development stand-in that hands out
# the gateway's endpoint and credentials) and wukd with a private home on
# 127.0.0.1, then uploads a generated 64 MiB file through wukctl, checks the
# stored object's SHA-256 with an independent client (the AWS CLI) and stops
# everything it started.
#
#   bash scripts/demo.sh
#
# Exits 0 only when the upload reached ACTIVE and the stored object's digest
# equals the file's. Tunables: DEMO_SIZE_MIB (default 64), DEMO_SKIP_INSTALL=1
# (skip apt-get; for CI, where the packages are in place), DEMO_BUILD_DIR
# (use binaries built elsewhere, e.g. build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
size_mib="${DEMO_SIZE_MIB:-64}"

step() { printf '\n== %s\n' "$*"; }
die() {
  echo "demo: $*" >&2
  exit 1
}

# --- 1. Packages and build ------------------------------------------------
if [[ "${DEMO_SKIP_INSTALL:-0}" != 1 ]]; then
  step "Installing the packages wukd needs (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
fi
if [[ -n "${DEMO_BUILD_DIR:-}" ]]; then
  build="$(cd "$DEMO_BUILD_DIR" && pwd)"
else
  step "Building wukd and wukctl"
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target wukd wukctl
  build="$repo/build/default"
fi
wukd="$build/cmd/wukd/wukd"
wukctl="$build/cmd/wukctl/wukctl"
[[ -x "$wukd" && -x "$wukctl" ]] || die "wukd or wukctl missing under $build"

# --- Everything below runs in one directory and is stopped on exit -----------
# The directory lives under /tmp: wukd's private home is mounted over the real
# home inside its namespace, so nothing under the real home would be visible.
demo="$(mktemp -d /tmp/wukd-demo.XXXXXX)"
home="$demo/home"
mkdir -p "$home"
wukd_pid=""
platform_pid=""
gateway_dir=""

# True while PID runs (a zombie, exited but not yet reaped, does not count).
alive() {
  kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# Stops one process the demo started: SIGTERM, SIGKILL after 10 s.
stop_pid() {
  local pid="$1" name="$2"
  [[ -n "$pid" ]] || return 0
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.1
    done
    if alive "$pid"; then
      echo "demo: $name (pid $pid) did not stop on SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true  # reaps it when it is the demo's own child
  echo "$name stopped (pid $pid)"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  step "Stopping what the demo started"
  stop_pid "$wukd_pid" wukd
  stop_pid "$platform_pid" "fake platform"
  if [[ -n "$gateway_dir" && -d "$gateway_dir" ]]; then
    if "$repo/scripts/s3-gateway-stop.sh" "$gateway_dir"; then
      echo "S3 gateway stopped"
    else
      echo "demo: stopping the S3 gateway failed (pids under $gateway_dir/pids)" >&2
      ((status != 0)) || status=1
    fi
  fi
  rm -f "$demo/sample.bin" "$demo/platform.json"
  echo
  if ((status == 0)); then
    echo "demo: OK"
  else
    echo "demo: FAILED (status $status); logs are kept under $demo" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- 2. The S3 gateway ----------------------------------------------------------
step "Starting a local S3 gateway (Ceph RADOS Gateway, HTTPS with its own CA)"
gateway_dir="$demo/s3gw"
# The sourced lines hold the gateway's test keys; nothing below prints them.
gateway_env="$(S3GW_MEMSTORE_BYTES="${S3GW_MEMSTORE_BYTES:-2147483648}" \
  S3GW_READY_TIMEOUT="${S3GW_READY_TIMEOUT:-120}" \
  scripts/s3-gateway-start.sh "$gateway_dir")" || die "the S3 gateway did not start"
set -a
eval "$gateway_env"
set +a
echo "S3 gateway on https://$S3GW_ENDPOINT (CA $S3GW_CA_FILE)"

bucket="wukdemo"
export AWS_ACCESS_KEY_ID="$S3GW_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3GW_SECRET_KEY"
export AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true
aws_s3() { aws --endpoint-url "https://$S3GW_ENDPOINT" --ca-bundle "$S3GW_CA_FILE" "$@"; }
aws_s3 s3api create-bucket --bucket "$bucket" >/dev/null || die "cannot create the bucket"
echo "bucket $bucket created (aws s3api create-bucket)"

# --- 3. The fake platform -------------------------------------------------------
step "Starting the fake platform (development stand-in, test/fake-platform)"
(
  umask 077
  python3 - "$demo/platform.json" <<'EOF'
import json, os, sys
json.dump({
    "securityToken": {"accessKeyId": os.environ["S3GW_ACCESS_KEY"],
                      "accessKeySecret": os.environ["S3GW_SECRET_KEY"],
                      "sessionToken": ""},
    "warehouse": {"storage": {"endpoint": os.environ["S3GW_ENDPOINT"], "region": "us-east-1"}},
}, open(sys.argv[1], "w"))
EOF
)
mkdir -p "$demo/platform"
platform_out="$(FAKE_PLATFORM_STATE="$demo/platform" FAKE_PLATFORM_LOG="$demo/platform.log" \
  bash test/fake-platform/start.sh --config "$demo/platform.json")" ||
  die "the fake platform did not start (see $demo/platform.log)"
platform_url="$(sed -n 's/^url=//p' <<<"$platform_out")"
platform_pid="$(sed -n 's/^pid=//p' <<<"$platform_out")"
echo "fake platform on $platform_url (pid $platform_pid)"

# --- 4. wukd with a private home --------------------------------------------------
step "Starting wukd on 127.0.0.1 with a private home"
port="$(free_port)"
# A token of the platform's form (header.payload.signature); the daemon reads
# the organisation and user claims for the object's tags. Never printed.
token="$(python3 -c '
import base64, json
b = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).rstrip(b"=").decode()
print(b({"alg": "none", "typ": "JWT"}) + "." + b({"orgId": "demo-org", "userId": "demo-user"}) + ".demo")')"
user_home="$(getent passwd "$(id -un)" | cut -d: -f6)"
# wukd keeps its log and store under the home of the user database, so it
# runs in its own mount namespace with $home mounted over that home.
ns=(unshare -m --propagation private)
[[ "$(id -u)" -eq 0 ]] || ns=(unshare --user --map-current-user -m --propagation private)
(
  export HOME="$home" WUKD_ADDRESS="tcp://127.0.0.1:$port" WUKD_PLATFORM_ENDPOINT="$platform_url"
  export WUKD_PLATFORM_ACCESSTOKEN="$token" SSL_CERT_FILE="$S3GW_CA_FILE"
  cd "$home"
  exec "${ns[@]}" sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
    "$home" "$user_home" "$wukd"
) </dev/null >"$demo/wukd.out" 2>"$demo/wukd.err" &
wukd_pid=$!
unset token
for _ in $(seq 100); do
  kill -0 "$wukd_pid" 2>/dev/null || { cat "$demo/wukd.err" >&2; die "wukd exited at start"; }
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
export WUKD_ADDRESS="tcp://127.0.0.1:$port"
"$wukctl" version

# --- 5. The upload ------------------------------------------------------------------
step "Uploading a ${size_mib} MiB sample file through wukctl"
sample="$demo/sample.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$sample"
key="demo/sample-${size_mib}MiB.bin"
record="warehouses/demo-warehouse/projects/demo-project/records/demo-record"
"$wukctl" upload "$sample" --record "$record" --to "storage://$bucket/$key" \
  --name "sample-${size_mib}MiB.bin" || die "the upload did not reach ACTIVE"
state="$("$wukctl" progress "$sample")"
echo "wukctl progress: $state"
[[ "$state" == "100.00% ACTIVE" ]] || die "unexpected final state: $state"

# --- 6. Read back with an independent client ------------------------------------------
step "Checking the stored object with the AWS CLI"
want="$(sha256sum "$sample" | cut -d' ' -f1)"
got="$(aws_s3 s3 cp "s3://$bucket/$key" - | sha256sum | cut -d' ' -f1)"
echo "file   sha256 $want"
echo "object sha256 $got  (s3://$bucket/$key)"
[[ "$want" == "$got" ]] || die "the stored object differs from the file"

echo
echo "wukd's log:   $home/.wuk/logs/wuk.log"
echo "wukd's store: $home/.wuk/db/uploader.db"
echo "(kept after the demo; remove with: rm -rf $demo)"
