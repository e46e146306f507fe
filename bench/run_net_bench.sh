#!/usr/bin/env bash
# HTTP client benchmarks (loopback only):
#  (a) one large server-sent-events body from nginx serving a static file:
#      MB/s and CPU seconds per GB of body;
#  (b) many concurrent slow streams held open against the fake server:
#      threads used and resident memory per stream;
#  (c) streamed calls dropped at their end event, in bursts: connections the
#      server accepted per call.
# Environment: BUILD (build dir, default build-bench), SSE_MB (default 256),
# ROUNDS (default 4), STREAMS (default 5000), CALLS (default 2000),
# CONCURRENCY (default 20).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SSE_MB=${SSE_MB:-256}
ROUNDS=${ROUNDS:-4}
STREAMS=${STREAMS:-5000}
CALLS=${CALLS:-2000}
CONCURRENCY=${CONCURRENCY:-20}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTORVEL_BUILD_BENCH=ON -DTORVEL_BUILD_MODULE=OFF >/dev/null
cmake --build "$BUILD" -j2 --target net_stream_bench >/dev/null
BENCH=$BUILD/net_stream_bench

ulimit -n "$(ulimit -Hn)"  # each open stream holds a socket in each process
WORK=$(mktemp -d)
chmod 755 "$WORK"
NGINX_PID=""
FAKE_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  [ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 0.2)" "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# (a) A Responses-style event stream, written once as a static file.
python3 - "$WORK/events.sse" "$SSE_MB" <<'EOF'
import json, sys
path, mb = sys.argv[1], int(sys.argv[2])
event = "event: response.output_text.delta\ndata: " + json.dumps(
    {"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0,
     "content_index": 0, "delta": "The quick brown fox jumps over the lazy dog. "}) + "\n\n"
block = event * 1000
with open(path, "w") as f:
    for _ in range(mb * (1 << 20) // len(block) + 1):
        f.write(block)
EOF

PORT=$(free_port)
cat >"$WORK/nginx.conf" <<EOF
daemon off;
worker_processes 1;
user root;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { text/event-stream sse; }
  server {
    listen 127.0.0.1:$PORT;
    root $WORK;
  }
}
EOF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
wait_for_port "$PORT"
echo "(a) nginx, $(du -m "$WORK/events.sse" | cut -f1) MiB event stream, $ROUNDS rounds"
"$BENCH" throughput "http://127.0.0.1:$PORT/events.sse" "$ROUNDS"
kill "$NGINX_PID"
NGINX_PID=""

# (b) Slow streams: one event at once, the next only after two minutes.
python3 "$ROOT/tests/fakes/fake_server.py" >"$WORK/fake.port" </dev/null &
FAKE_PID=$!
for _ in $(seq 100); do [ -s "$WORK/fake.port" ] && break; sleep 0.1; done
FAKE_PORT=$(head -1 "$WORK/fake.port")
curl -sf -X POST "http://127.0.0.1:$FAKE_PORT/__fake/script" -d '{
  "times": 0, "chunked": true, "headers": {"Content-Type": "text/event-stream"},
  "chunks": [{"data": "data: {\"type\":\"response.created\"}\n\n"},
             {"data": "data: {\"type\":\"response.completed\"}\n\n", "delay_ms": 120000}]}' >/dev/null
echo "(b) $STREAMS concurrent slow streams from the fake server"
"$BENCH" hold "http://127.0.0.1:$FAKE_PORT/stream" "$STREAMS"

# (c) Short streams ending in [DONE], the framing's last chunk right after it.
curl -sf -X POST "http://127.0.0.1:$FAKE_PORT/__fake/reset" >/dev/null
curl -sf -X POST "http://127.0.0.1:$FAKE_PORT/__fake/script" -d '{
  "path": "/short", "times": 0, "chunked": true, "headers": {"Content-Type": "text/event-stream"},
  "chunks": ["data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"]}' >/dev/null
echo "(c) $CALLS streamed calls, $CONCURRENCY at a time, each dropped at its [DONE]"
"$BENCH" reuse "http://127.0.0.1:$FAKE_PORT/short" "$CALLS" "$CONCURRENCY"
curl -sf "http://127.0.0.1:$FAKE_PORT/__fake/requests" | python3 -c '
import json, sys
reqs = json.load(sys.stdin)
conns = {r["connection"] for r in reqs}
print(f"reuse: {len(conns)} connections for {len(reqs)} calls")'
