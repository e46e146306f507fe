#!/usr/bin/env bash
# Builds the extension (the scripts/test build) and runs bench/soak.py with
# it; arguments go to soak.py, e.g. bench/run_soak.sh --calls 200000.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/setup
export PATH="$ROOT/.venv/bin:$PATH" CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
build=build/native
cmake -S . -B "$build" -G Ninja -DTORVEL_BUILD_TESTS=ON -DTORVEL_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
cmake --build "$build" -j"$(nproc)" --target _native >/dev/null
stage=$build/soak-stage
rm -rf "$stage" && mkdir -p "$stage/torvel_client"
cp -r python/torvel_client/* "$stage/torvel_client/"
cp "$build"/_native*.so "$stage/torvel_client/"
ulimit -n "$(ulimit -Hn)"
PYTHONPATH="$ROOT/$stage" exec python bench/soak.py "$@"
