#!/usr/bin/env bash
# Builds the gRPC-Web request fuzz target (lib/rpcweb/fuzz/grpcweb_fuzz.cc)
# with clang++-14 and libFuzzer + AddressSanitizer + UBSan, and runs it for a
# bounded time.
#
#   scripts/fuzz-grpcweb.sh            # 60 seconds
#   scripts/fuzz-grpcweb.sh 300        # five minutes
#   FUZZ_JOBS=4 scripts/fuzz-grpcweb.sh
#
# Build output and the growing corpus live under build/fuzz-grpcweb/. A crash
# leaves its input as build/fuzz-grpcweb/crash-* and makes the script fail;
# replay it with
#   build/fuzz-grpcweb/grpcweb_fuzz build/fuzz-grpcweb/crash-...
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz-grpcweb"
cxx="${CXX_FUZZ:-clang++-14}"
mkdir -p "$out/corpus" "$out/gen"
cd "$root"

# The echo service of the rpc tests.
protoc -I"$root" --cpp_out="$out/gen" lib/rpc/testdata/echo.proto

sources=(
  lib/base/context.cc lib/base/error.cc lib/base/format.cc lib/base/user.cc
  lib/log/backup_name.cc lib/log/log.cc lib/log/os_error.cc lib/log/printable_table.cc
  lib/log/rotating_writer.cc lib/log/text_formatter.cc lib/log/value.cc lib/log/writers.cc
  lib/http/handler.cc
  lib/rpc/base64.cc lib/rpc/call.cc lib/rpc/wire.cc lib/rpc/server.cc
  lib/rpc/logging_interceptor.cc lib/rpc/recovery_interceptor.cc
  lib/rpcweb/wrapper.cc lib/rpcweb/dispatcher.cc
  lib/rpcweb/fuzz/grpcweb_fuzz.cc
)
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -include lib/http/fuzz/expected_compat.h -I"$root" -I"$out/gen")
# The generated code is not what is under test: no sanitizer coverage there.
"$cxx" -std=c++2b -g -O1 -c -I"$out/gen" $(pkg-config --cflags protobuf) -w \
  "$out/gen/lib/rpc/testdata/echo.pb.cc" -o "$out/echo.pb.o"
"$cxx" "${flags[@]}" $(pkg-config --cflags protobuf) "${sources[@]}" "$out/echo.pb.o" \
  $(pkg-config --libs protobuf) -lpthread -o "$out/grpcweb_fuzz"

# Seeds: mode byte, then suffix NUL path NUL headers NUL body (see the target).
seed() { printf "$2" >"$out/corpus/seed-$1"; }
# SayRequest{text: "hi"} framed here, binary and text, HTTP/1.1 and HTTP/2.
seed bin-say '\x02\x00\x00\x00\x00x-grpc-web: 1\x00\x0a\x02hi'
seed text-say '\x03\x00\x00\x00\x00x-grpc-web: 1\x00\x0a\x02hi'
seed h2-say '\x06\x00\x00\x00\x00te: trailers\x00\x0a\x02hi'
# Fail with code 5 and a message; metadata with a -bin value; a time-out.
seed fail '\x02\x00\x00\x01\x00grpc-timeout: 10S\nx-id-bin: AQID,BA\x00\x0a\x03\x62\x61\x64\x10\x05'
# A raw text body of two padded chunks (an empty frame, then a stray chunk).
seed text-raw '\x01\x00\x00\x00\x00\x00AAAAAAA=AQID'
# A raw binary body: a 2-byte frame then trailing bytes.
seed bin-raw '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x0a\x00zz'
# Content-type suffixes: +proto, ; charset, and a fuzzed one.
seed ct-proto '\x0a\x00\x00\x00\x00\x00\x0a\x01a'
seed ct-charset '\x13\x00\x00\x00\x00\x00\x0a\x01a'
seed ct-suffix '\x1a-text+json\x00\x00\x00\x00\x0a\x01a'

parallel=()
if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
  parallel=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
  cd "$out"  # fuzz-N.log files
fi
"$out/grpcweb_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  "${parallel[@]}" -artifact_prefix="$out/" "$out/corpus"
