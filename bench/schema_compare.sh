#!/usr/bin/env bash
# Builds the schema benchmark (Release) and prints validations per second next
# to jsonschema-rs and fastjsonschema. Usage: bench/schema_compare.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_BENCH=ON \
  -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_MODULE=OFF >/dev/null
cmake --build build-bench -j2 --target schema_bench >/dev/null
venv=${TORVEL_BENCH_VENV:-build-bench/venv}
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
  "$venv/bin/pip" install -q jsonschema-rs==0.61.2 fastjsonschema
fi
exec "$venv/bin/python" bench/schema_compare.py --binary build-bench/schema_bench --seconds "${1:-0.5}"
