#!/usr/bin/env bash
# Installs every package wukd needs to build, test and run its demo on Debian 12.
# Idempotent and non-interactive: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # libraries the daemon links
  libprotobuf-dev protobuf-compiler libleveldb-dev libre2-dev libyaml-cpp-dev
  nlohmann-json3-dev libboost-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libexpat1-dev media-types libisal-dev
  # schemas of google.api / google.rpc shipped as sources
  golang-github-gogo-googleapis-dev
  # tests: unit framework, independent gRPC client, HTTP/2 tools, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev libgrpc++-dev protobuf-compiler-grpc
  nghttp2-client curl clang-14 libclang-rt-14-dev python3 python3-botocore python3-boto3
  python3-h2
  # a default grpcio client of the daemon's API (protobuf classes from its descriptors)
  python3-grpcio python3-protobuf
  openssl iproute2 procps util-linux tmux
  # a real browser for the tests of web pages against the daemon (playwright-core drives it)
  chromium
  # the loader that finds the installed completion script of wukctl
  bash-completion
  # the Debian package: man pages from the --help texts, the package's checks,
  # and the tools its install test uses (dpkg-shlibdeps comes with dpkg-dev)
  dpkg-dev help2man lintian man-db systemd gdb
  # the test object store: Ceph's RADOS Gateway on loopback
  ceph-mon ceph-osd radosgw ceph-common
  # independent S3 clients for benchmarks and read-back
  awscli s3cmd rclone
)

# Node.js runs the independent gRPC-Web peers in the tests; a machine that already has
# node (for instance from another repository) keeps it, since Debian's npm conflicts with it.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
