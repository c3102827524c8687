#!/usr/bin/env bash
# Makes a directory holding server.js and package.json runnable: installs the
# Node packages (npm ci) and generates the message code under gen/ from the
# repository's own schemas (veltora/), so the fake always speaks exactly the
# wire form the daemon was built with.
#
#   test/fake-platform/prepare.sh [DIR]     # default: this script's directory
#
# Several users may prepare one directory at once (the demo and tests run side
# by side): the first does the work under a lock, the others wait; the marker
# is written only once both steps are complete, and the code is generated
# again when a schema is newer than the marker.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
dir="$(cd "${1:-$here}" && pwd)"

# The platform's two services, the streaming test service and what they
# import from the repository (the first six are the repository's own).
protos=(
  veltora/dataplatform/v1alpha1/resources/warehouse.proto
  veltora/dataplatform/v1alpha1/services/warehouse.proto
  veltora/datastorage/v1alpha1/services/security_token.proto
  veltora/wukd/v1alpha1/services/upload.proto
  veltora/wukd/v1alpha1/enums/upload_state.proto
  test/fake-platform/stream.proto
  google/api/annotations.proto google/api/http.proto
  google/api/field_behavior.proto google/api/resource.proto
)
# Where protoc finds them: the repository, its own google/api files, Debian's.
includes=(-I"$root" -I"$root/third_party/googleapis"
          -I/usr/share/gocode/src/github.com/gogo/googleapis -I/usr/include)

(
  flock 9
  marker="$dir/node_modules/.prepared"
  if [ ! -e "$dir/node_modules/.installed" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    touch "$dir/node_modules/.installed"
  fi
  stale=0
  [ -e "$marker" ] || stale=1
  for p in "${protos[@]:0:6}"; do
    [ "$root/$p" -nt "$marker" ] && stale=1
  done
  if [ "$stale" = 1 ]; then
    rm -rf "$dir/gen.tmp" && mkdir "$dir/gen.tmp"
    protoc "${includes[@]}" --plugin=protoc-gen-es="$dir/node_modules/.bin/protoc-gen-es" \
      --es_out="$dir/gen.tmp" --es_opt=target=js,import_extension=js "${protos[@]}"
    rm -rf "$dir/gen" && mv "$dir/gen.tmp" "$dir/gen"
    touch "$marker"
  fi
) 9>"$dir/.prepare.lock"
