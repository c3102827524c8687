#!/usr/bin/env bash
# Builds the HTTP connection fuzz target (lib/http/fuzz/http_fuzz.cc) with
# clang++-14 and libFuzzer + AddressSanitizer, and runs it for a bounded time.
#
#   scripts/fuzz-http.sh            # 60 seconds
#   scripts/fuzz-http.sh 300        # five minutes
#   FUZZ_JOBS=4 scripts/fuzz-http.sh
#
# Build output and the growing corpus live under build/fuzz/. A crash leaves
# its input as build/fuzz/crash-* and makes the script fail; replay it with
#   build/fuzz/http_fuzz build/fuzz/crash-...
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
cxx="${CXX_FUZZ:-clang++-14}"
mkdir -p "$out/corpus"

sources=(
  lib/base/base64.cc lib/base/error.cc lib/base/format.cc lib/base/hex.cc lib/base/os_error.cc
  lib/base/quote.cc lib/base/printable_table.cc lib/base/utf8.cc
  lib/http/admission.cc lib/http/h2_session.cc lib/http/h2c.cc lib/http/handler.cc
  lib/http/headers.cc lib/http/http1_decoder.cc lib/http/http1_response.cc lib/http/listen.cc
  lib/http/peer_owner.cc
  lib/http/fuzz/http_fuzz.cc
)
cd "$root"
# clang 14 cannot use libstdc++ 12's <expected>; the compat header stands in.
"$cxx" -std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -include lib/http/fuzz/expected_compat.h -I"$root" \
  $(pkg-config --cflags libnghttp2) "${sources[@]}" $(pkg-config --libs libnghttp2) \
  -o "$out/http_fuzz"

# Seeds: the first byte picks the path (bits 0-1: 0/1 HTTP/1.x, 2 HTTP/2 after
# an added preface, 3 raw HTTP/2) and the piece size (bits 3-7).
seed() { printf "$2" >"$out/corpus/seed-$1"; }
seed h1-get '\x00GET /a?b=c HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n'
seed h1-hosts '\x00GET / HTTP/1.1\r\nHost: [::1]:80\r\nOrigin: http://localhost:3000\r\n\r\nGET / HTTP/1.1\r\nHost: Box.Lan.\r\nOrigin: https://[fd00::1]\r\n\r\n'
seed h1-post '\x08POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello'
seed h1-chunked '\x10POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\nGET / HTTP/1.0\r\n\r\n'
seed h2c '\x00POST /u HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\nContent-Length: 2\r\n\r\nhiPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00'
# SETTINGS; GET on stream 1; POST with a body on stream 3; PING; WINDOW_UPDATE; RST_STREAM.
h2='\x00\x00\x00\x04\x00\x00\x00\x00\x00'
h2+='\x00\x00\x07\x01\x05\x00\x00\x00\x01\x82\x86\x84\x41\x01a'
h2+='\x00\x00\x07\x01\x04\x00\x00\x00\x03\x83\x86\x84\x41\x01a'
h2+='\x00\x00\x05\x00\x01\x00\x00\x00\x03hello'
h2+='\x00\x00\x08\x06\x00\x00\x00\x00\x0012345678'
h2+='\x00\x00\x04\x08\x00\x00\x00\x00\x00\x00\x01\x00\x00'
h2+='\x00\x00\x04\x03\x00\x00\x00\x00\x05\x00\x00\x00\x08'
seed h2-small "\\x02$h2"
seed h2-pieces "\\x12$h2"
seed h2-raw "\\x03PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n$h2"

parallel=()
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
  parallel=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
  cd "$out"  # fuzz-N.log files
fi
"$out/http_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  "${parallel[@]}" -artifact_prefix="$out/" "$out/corpus"
