#!/usr/bin/env bash
# Starts a throw-away S3 object store for tests: a Ceph RADOS Gateway on
# loopback, backed by one monitor and one in-memory OSD, serving HTTPS only
# with a certificate authority made for this run.
#
#   eval "$(scripts/s3-gateway-start.sh /tmp/my-gw)"   # or S3GW_DIR=..., default: a new /tmp dir
#   aws --endpoint-url "https://$S3GW_ENDPOINT" --ca-bundle "$S3GW_CA_FILE" s3 ls
#   scripts/s3-gateway-stop.sh /tmp/my-gw
#
# Prints shell-sourceable lines (S3GW_DIR, S3GW_ENDPOINT=127.0.0.1:PORT,
# S3GW_ACCESS_KEY, S3GW_SECRET_KEY, S3GW_CA_FILE) on standard output and
# writes the same lines to $DIR/env. Progress and failures go to standard
# error. Every daemon runs in the foreground of its own session with its
# PID in $DIR/pids/, so the stop script ends exactly these processes.
#
# Tunables: S3GW_MEMSTORE_BYTES (OSD memory, default 6 GiB),
# S3GW_READY_TIMEOUT (seconds, default 60).
set -euo pipefail

dir="${1:-${S3GW_DIR:-}}"
if [[ -z "$dir" ]]; then
  dir="$(mktemp -d /tmp/s3gw.XXXXXX)"
else
  mkdir -p "$dir"
  if [[ -n "$(ls -A "$dir")" ]]; then
    echo "s3-gateway-start: directory $dir is not empty" >&2
    exit 1
  fi
fi
dir="$(cd "$dir" && pwd)"
memstore_bytes="${S3GW_MEMSTORE_BYTES:-6442450944}"
ready_timeout="${S3GW_READY_TIMEOUT:-60}"

log() { echo "s3-gateway-start: $*" >&2; }
stop_script="$(cd "$(dirname "$0")" && pwd)/s3-gateway-stop.sh"
# Ends this attempt: reports, stops the daemons started so far.
fail() {
  log "$*"
  for f in "$dir"/log/mon*.out "$dir"/log/osd*.out "$dir"/log/rgw.out "$dir"/log/user*.out; do
    [[ -f "$f" ]] && { echo "== $f" >&2; tail -n 5 "$f" >&2; }
  done
  "$stop_script" --keep "$dir" >&2 || true
  return 1
}

# Free loopback ports, chosen by the kernel.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# One attempt at bringing the cluster up; on failure its daemons are stopped.
bring_up() {
  mkdir -p "$dir"/{mon.a,osd.0,rgw,run,log,pids,tls}
  conf="$dir/ceph.conf"
  mon_port="$(free_port)"
  rgw_port="$(free_port)"
  while [[ "$rgw_port" == "$mon_port" ]]; do rgw_port="$(free_port)"; done
  fsid="$(python3 -c 'import uuid; print(uuid.uuid4())')"
  osd_uuid="$(python3 -c 'import uuid; print(uuid.uuid4())')"

  # --- TLS: a CA for this run and a server certificate for 127.0.0.1/localhost.
  tls="$dir/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=s3gw test CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>"$dir/log/openssl.out" || { fail "openssl (CA) failed"; return 1; }
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>>"$dir/log/openssl.out" \
    || { fail "openssl (key) failed"; return 1; }
  cat >"$tls/server.ext" <<EOF
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EOF
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 7 -extfile "$tls/server.ext" -out "$tls/server.pem" \
    2>>"$dir/log/openssl.out" || { fail "openssl (certificate) failed"; return 1; }

  # --- Configuration.
  cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$mon_port
mon initial members = a
public addr = 127.0.0.1
ms bind ipv6 = false
ms bind msgr2 = false
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
keyring = $dir/keyring
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false

[mon]
mon data = $dir/mon.\$id

[osd]
osd data = $dir/osd.\$id
osd objectstore = memstore
memstore device bytes = $memstore_bytes
osd fast shutdown = false

[client.rgw]
rgw data = $dir/rgw
rgw frontends = beast ssl_endpoint=127.0.0.1:$rgw_port ssl_certificate=$tls/server.pem ssl_private_key=$tls/server.key
rgw relaxed s3 bucket names = true
rgw dns name = localhost
EOF

  ceph_cli() { ceph -c "$conf" --connect-timeout 10 "$@"; }

  # Starts "$@" in the foreground of its own session; records its PID.
  start_daemon() {
    local name="$1"
    shift
    setsid "$@" -f </dev/null >"$dir/log/$name.out" 2>&1 &
    echo $! >"$dir/pids/$name.pid"
  }

  # --- Monitor.
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool "$dir/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
    --cap mgr 'allow *' >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v1:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null \
    || { fail "monmaptool failed"; return 1; }
  ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/keyring" \
    >"$dir/log/mon-mkfs.out" 2>&1 || { fail "ceph-mon --mkfs failed"; return 1; }
  start_daemon mon.a ceph-mon -c "$conf" -i a
  log "monitor on 127.0.0.1:$mon_port"

  deadline=$((SECONDS + ready_timeout))
  until ceph_cli mon stat >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { fail "monitor not ready in ${ready_timeout}s"; return 1; }
    sleep 0.5
  done

  # --- OSD (in memory).
  osd_id="$(ceph_cli osd new "$osd_uuid")" || { fail "osd new failed"; return 1; }
  [[ "$osd_id" == 0 ]] || { fail "unexpected osd id $osd_id"; return 1; }
  ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$dir/log/osd-mkfs.out" 2>&1 \
    || { fail "ceph-osd --mkfs failed"; return 1; }
  start_daemon osd.0 ceph-osd -c "$conf" -i 0
  until ceph_cli osd stat 2>/dev/null | grep -q '1 up'; do
    ((SECONDS < deadline)) || { fail "osd not up in ${ready_timeout}s"; return 1; }
    if grep -q 'wrong fsid' "$dir/log/osd.0.out" 2>/dev/null; then
      fail "osd refused by the monitor"
      return 1
    fi
    sleep 0.5
  done
  log "osd up"

  # --- Gateway.
  start_daemon rgw radosgw -c "$conf" -n client.rgw
  endpoint="127.0.0.1:$rgw_port"
  until curl -s -o /dev/null --max-time 5 --cacert "$tls/ca.pem" "https://$endpoint/"; do
    ((SECONDS < deadline)) || { fail "radosgw not answering in ${ready_timeout}s"; return 1; }
    kill -0 "$(cat "$dir/pids/rgw.pid")" 2>/dev/null || { fail "radosgw exited"; return 1; }
    sleep 0.5
  done
  log "radosgw on https://$endpoint"

  # --- An S3 user with random keys.
  access_key="$(python3 -c 'import secrets,string; a=string.ascii_uppercase+string.digits; print("".join(secrets.choice(a) for _ in range(20)))')"
  secret_key="$(python3 -c 'import secrets,string; a=string.ascii_letters+string.digits; print("".join(secrets.choice(a) for _ in range(40)))')"
  radosgw-admin -c "$conf" -n client.rgw user create --uid=tester --display-name="Test user" \
    --access-key="$access_key" --secret-key="$secret_key" >"$dir/log/user-create.out" 2>&1 \
    || { fail "radosgw-admin user create failed"; return 1; }
  chmod 600 "$dir/log/user-create.out"
}

# A fresh OSD now and then fails to register with its monitor ("wrong fsid");
# a clean second attempt gets past it.
for try in 1 2 3; do
  if bring_up; then break; fi
  if ((try == 3)); then
    log "giving up after $try attempts; logs kept in $dir"
    exit 1
  fi
  log "attempt $try failed; starting over"
  find "$dir" -mindepth 1 -delete
done

umask 077
cat >"$dir/env" <<EOF
S3GW_DIR=$dir
S3GW_ENDPOINT=$endpoint
S3GW_ACCESS_KEY=$access_key
S3GW_SECRET_KEY=$secret_key
S3GW_CA_FILE=$tls/ca.pem
EOF
cat "$dir/env"
