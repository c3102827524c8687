#!/usr/bin/env bash
# A 1 GiB multipart upload to the test gateway (16 MiB parts, 4 at a time):
# the engine against the AWS CLI and against four parallel
# `curl --aws-sigv4` part uploads, with peak RSS of each.
# Targets: engine throughput >= 0.9 of the curls', engine peak RSS <= 32 MiB.
#
#   bench/engine/upload.sh [BUILD_DIR]
# Uses a running gateway when S3GW_ENDPOINT etc. are set, else starts one.
set -euo pipefail
build="${1:-build/default}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/wukd-upload-bench.XXXXXX)"
started=""
cleanup() {
  [[ -n "$started" ]] && "$src/scripts/s3-gateway-stop.sh" "$work/gw" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -z "${S3GW_ENDPOINT:-}" ]]; then
  eval "$("$src/scripts/s3-gateway-start.sh" "$work/gw")"
  started=1
fi
export S3GW_ENDPOINT S3GW_ACCESS_KEY S3GW_SECRET_KEY S3GW_CA_FILE
export SSL_CERT_FILE="$S3GW_CA_FILE" AWS_CA_BUNDLE="$S3GW_CA_FILE"
export AWS_ACCESS_KEY_ID="$S3GW_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$S3GW_SECRET_KEY"
export AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE="$work/aws.conf"
cat >"$AWS_CONFIG_FILE" <<CONF
[default]
s3 =
  multipart_threshold = 16MB
  multipart_chunksize = 16MB
  max_concurrent_requests = 4
  addressing_style = path
CONF
url="https://$S3GW_ENDPOINT"
# The Debian package's CLI: newer ones send checksums the test gateway refuses.
aws="${AWS_CLI:-/usr/bin/aws}"
bucket=bench
python3 "$src/test/engine/s3tool.py" mkbucket "$bucket" >/dev/null || true

file="$work/1g.bin"
head -c 1073741824 /dev/urandom >"$file"
cat "$file" >/dev/null
size=$(stat -c %s "$file")

# Prints "<seconds> <peak RSS KiB>" of a command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; return 1; }
  cat "$work/time"
}
gc() { radosgw-admin -c "${S3GW_DIR:-$work/gw}/ceph.conf" gc process --include-all >/dev/null 2>&1 || true; }

read -r eng_s eng_rss < <(measure "$build/bench/engine/engine_bench_upload" "$file" "$bucket" engine.bin)
gc
read -r aws_s aws_rss < <(measure "$aws" --endpoint-url "$url" s3 cp --quiet "$file" "s3://$bucket/aws.bin")
gc

# Four curls at a time, one 16 MiB part each, parts cut beforehand.
mkdir "$work/parts"
split -b 16777216 -d -a 3 "$file" "$work/parts/p"
id=$("$aws" --endpoint-url "$url" s3api create-multipart-upload --bucket "$bucket" --key curl.bin \
  --query UploadId --output text)
cat >"$work/curl-part.sh" <<SH
#!/usr/bin/env bash
f="\$1"; n=\$((10#\${f##*/p} + 1))
curl -sS -f --aws-sigv4 "aws:amz:us-east-1:s3" --user "$S3GW_ACCESS_KEY:$S3GW_SECRET_KEY" \
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" --cacert "$S3GW_CA_FILE" -T "\$f" -D "$work/parts/h\$n" -o /dev/null \
  "$url/$bucket/curl.bin?partNumber=\$n&uploadId=$id"
SH
chmod +x "$work/curl-part.sh"
read -r curl_s curl_rss < <(measure sh -c "ls $work/parts/p* | xargs -P4 -n1 $work/curl-part.sh")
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

mib=$(echo "$size/1048576" | bc -l)
printf '%-28s %8s %10s %12s\n' "1 GiB, 16 MiB parts, 4 at once" seconds MiB/s "peak RSS MiB"
printf '%-28s %8.2f %10.0f %12.1f\n' engine "$eng_s" "$(echo "$mib/$eng_s" | bc -l)" "$(echo "$eng_rss/1024" | bc -l)"
printf '%-28s %8.2f %10.0f %12.1f\n' "aws s3 cp" "$aws_s" "$(echo "$mib/$aws_s" | bc -l)" "$(echo "$aws_rss/1024" | bc -l)"
printf '%-28s %8.2f %10.0f %12.1f\n' "4 x curl --aws-sigv4 (each)" "$curl_s" "$(echo "$mib/$curl_s" | bc -l)" "$(echo "$curl_rss/1024" | bc -l)"
printf 'engine/curl throughput ratio %.3f (target >= 0.9); engine peak RSS %.1f MiB (target <= 32)\n' \
  "$(echo "$curl_s/$eng_s" | bc -l)" "$(echo "$eng_rss/1024" | bc -l)"
echo "reproduce: $0 $build"
