#!/usr/bin/env bash
# A 6 GiB multipart upload to the test gateway (above the 5 GiB of one PUT;
# 384 parts of 16 MiB, 4 at a time): the engine beside four parallel
# `curl --aws-sigv4` part uploads and `rclone copyto` at the same part size
# and concurrency, in the same run, taking turns; medians of several runs,
# with peak RSS. The file is sparse with random bytes at both ends; the
# object is deleted (and the gateway's space collected) after every upload.
#
#   bench/engine/upload_large.sh [BUILD_DIR] [RUNS]     # RUNS default 3
# Uses a running gateway when S3GW_ENDPOINT etc. (and S3GW_DIR) are set,
# else starts one with 8 GiB of memstore.
set -euo pipefail
build="${1:-build/default}"
runs="${2:-3}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/wukd-upload-large-bench.XXXXXX)"
started=""
cleanup() {
  [[ -n "$started" ]] && "$src/scripts/s3-gateway-stop.sh" "$work/gw" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -z "${S3GW_ENDPOINT:-}" ]]; then
  eval "$(S3GW_MEMSTORE_BYTES=8589934592 "$src/scripts/s3-gateway-start.sh" "$work/gw")"
  started=1
fi
export S3GW_ENDPOINT S3GW_ACCESS_KEY S3GW_SECRET_KEY S3GW_CA_FILE S3GW_DIR
export SSL_CERT_FILE="$S3GW_CA_FILE" AWS_CA_BUNDLE="$S3GW_CA_FILE"
export AWS_ACCESS_KEY_ID="$S3GW_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3GW_SECRET_KEY"
export AWS_DEFAULT_REGION=us-east-1
url="https://$S3GW_ENDPOINT"
# The Debian package's CLI: newer ones send checksums the test gateway refuses.
aws="${AWS_CLI:-/usr/bin/aws}"
# rclone's S3 remote "gw", from the environment only.
export RCLONE_CONFIG_GW_TYPE=s3 RCLONE_CONFIG_GW_PROVIDER=Ceph RCLONE_CONFIG_GW_ENDPOINT="$url"
export RCLONE_CONFIG_GW_ACCESS_KEY_ID="$S3GW_ACCESS_KEY"
export RCLONE_CONFIG_GW_SECRET_ACCESS_KEY="$S3GW_SECRET_KEY" RCLONE_CONFIG_GW_REGION=us-east-1
export RCLONE_CONFIG="$work/rclone.conf"
: >"$RCLONE_CONFIG"
bucket=benchlarge
python3 "$src/test/engine/s3tool.py" mkbucket "$bucket" >/dev/null || true

part=16777216
file="$work/6g.bin"
size=$((6 << 30))
truncate -s "$size" "$file"
head -c 1048576 /dev/urandom | dd of="$file" conv=notrunc status=none
head -c 1048576 /dev/urandom | dd of="$file" bs=1048576 seek=$(((size >> 20) - 1)) conv=notrunc status=none
# The curls send the parts cut beforehand (the cutting is not timed).
mkdir "$work/parts"
split -b "$part" -d -a 3 "$file" "$work/parts/p"

# Prints "<seconds> <peak RSS KiB>" of a command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  cat "$work/time"
}
# Deletes the object and frees the gateway's memory before the next upload.
drop() { python3 "$src/test/engine/s3tool.py" delete "$bucket" "$1" >/dev/null; }

cat >"$work/curl-part.sh" <<SH
#!/usr/bin/env bash
f="\$1"; id="\$2"; n=\$((10#\${f##*/p} + 1))
curl -sS -f --aws-sigv4 "aws:amz:us-east-1:s3" --user "$S3GW_ACCESS_KEY:$S3GW_SECRET_KEY" \
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" --cacert "$S3GW_CA_FILE" -T "\$f" -D "$work/parts/h\$n" -o /dev/null \
  "$url/$bucket/curl.bin?partNumber=\$n&uploadId=\$id"
SH
chmod +x "$work/curl-part.sh"
curl_upload() {
  local id
  id=$("$aws" --endpoint-url "$url" s3api create-multipart-upload --bucket "$bucket" --key curl.bin \
    --query UploadId --output text)
  rm -f "$work"/parts/h*
  measure sh -c "ls $work/parts/p* | xargs -P4 -I{} $work/curl-part.sh {} $id"
  python3 - "$work/parts" >"$work/complete.json" <<'PY'
import json, os, re, sys
d = sys.argv[1]
parts = []
for f in os.listdir(d):
    if f.startswith("h"):
        etag = re.search(r"(?im)^etag:\s*(\S+)", open(os.path.join(d, f)).read()).group(1)
        parts.append({"PartNumber": int(f[1:]), "ETag": etag})
print(json.dumps({"Parts": sorted(parts, key=lambda p: p["PartNumber"])}))
PY
  "$aws" --endpoint-url "$url" s3api complete-multipart-upload --bucket "$bucket" --key curl.bin \
    --upload-id "$id" --multipart-upload "file://$work/complete.json" >/dev/null
}

: >"$work/results"
for r in $(seq 1 "$runs"); do
  read -r s rss < <(measure "$build/bench/engine/engine_bench_upload" "$file" "$bucket" engine.bin)
  echo "engine $s $rss" >>"$work/results"
  drop engine.bin
  curl_upload >"$work/curl.time"  # not in a process substitution: it must end first
  read -r s rss <"$work/curl.time"
  echo "curl $s $rss" >>"$work/results"
  drop curl.bin
  # AWS_CA_BUNDLE (for the AWS CLI) would make rclone's SDK refuse its transport.
  read -r s rss < <(measure env -u AWS_CA_BUNDLE rclone copyto "$file" "gw:$bucket/rclone.bin" --ca-cert "$S3GW_CA_FILE" \
    --s3-chunk-size 16M --s3-upload-concurrency 4 --s3-upload-cutoff 16M --s3-disable-checksum \
    --s3-no-check-bucket --no-check-dest)
  echo "rclone $s $rss" >>"$work/results"
  drop rclone.bin
  echo "run $r of $runs done" >&2
done

python3 - "$work/results" "$size" "$runs" "$0 $build $runs" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
size, runs, cmd = int(sys.argv[2]), sys.argv[3], sys.argv[4]
med = {}
for tool in ("engine", "curl", "rclone"):
    secs = [float(r[1]) for r in rows if r[0] == tool]
    rss = [int(r[2]) for r in rows if r[0] == tool]
    med[tool] = (statistics.median(secs), statistics.median(rss), secs)
names = {"engine": "engine", "curl": "4 x curl --aws-sigv4 (each)", "rclone": "rclone copyto"}
print("%-30s %8s %9s %13s   runs (s)" % ("6 GiB, 16 MiB parts, 4 at once", "median s", "MiB/s",
                                         "peak RSS MiB"))
for tool, (s, rss, all_s) in med.items():
    print("%-30s %8.2f %9.0f %13.1f   %s" % (names[tool], s, size / 1048576 / s, rss / 1024,
                                           " ".join("%.2f" % x for x in all_s)))
print("engine/curl throughput ratio %.3f; engine/rclone %.3f (medians of %s runs)"
      % (med["curl"][0] / med["engine"][0], med["rclone"][0] / med["engine"][0], runs))
print("reproduce: " + cmd)
PY
