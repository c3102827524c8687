#!/usr/bin/env bash
# Regenerates gen/ from proto/ (the wire schema the fake serves). The
# generated files are committed so that `npm ci` alone makes the fake run.
set -euo pipefail
cd "$(dirname "$0")"
rm -rf gen && mkdir gen
protoc -Iproto --plugin=protoc-gen-es=node_modules/.bin/protoc-gen-es \
  --es_out=gen --es_opt=target=js,import_extension=js $(find proto -name '*.proto' | sort)
