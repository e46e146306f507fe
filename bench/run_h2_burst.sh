#!/usr/bin/env bash
# HTTP/2 over TLS against nginx on loopback (a throw-away CA, trusted through
# SSL_CERT_FILE):
#  (a) CALLS requests started at once on one client: the time until every
#      response head is in, and how many TLS connections nginx saw (goal:
#      at most ceil(CALLS/100)+1, as one connection carries 100 streams);
#  (b) a gzip body that inflates to 1 GiB, read as a stream: where the body
#      limit stops it and the peak resident memory.
# Environment: BUILD (build dir, default build-bench), CALLS (default 1000).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
CALLS=${CALLS:-1000}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTORVEL_BUILD_BENCH=ON -DTORVEL_BUILD_MODULE=OFF >/dev/null
cmake --build "$BUILD" -j2 --target h2_burst_bench >/dev/null
BENCH=$BUILD/h2_burst_bench

ulimit -n "$(ulimit -Hn)"
WORK=$(mktemp -d)
chmod 755 "$WORK"
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$WORK/ext"
openssl x509 -req -days 2 -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial \
  -extfile "$WORK/ext" -out "$WORK/server.pem" >/dev/null 2>&1

mkdir -p "$WORK/www"
python3 - "$WORK/www/bomb.sse" <<'EOF'
import sys, zlib
z = zlib.compressobj(9, zlib.DEFLATED, 31)
block = bytes(1 << 20)
with open(sys.argv[1], "wb") as f:
    for _ in range(1024):
        f.write(z.compress(block))
    f.write(z.flush())
EOF

PORT=$(free_port)
cat >"$WORK/nginx.conf" <<EOF
daemon off;
master_process off;
worker_rlimit_nofile 16384;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
events { worker_connections 8192; }
http {
  log_format b '\$remote_port|\$server_protocol|\$uri';
  access_log $WORK/access.log b;
  types { text/event-stream sse; }
  http2_max_concurrent_streams 128;
  keepalive_requests 100000;
  ssl_certificate $WORK/server.pem;
  ssl_certificate_key $WORK/server.key;
  server {
    listen 127.0.0.1:$PORT ssl http2;
    root $WORK/www;
    location /hold { default_type text/event-stream; echo "data: first"; echo ""; echo_flush; echo_sleep 2; }
    location = /bomb.sse { add_header Content-Encoding gzip; }
  }
}
EOF
nginx -c "$WORK/nginx.conf" -p "$WORK" >/dev/null 2>&1 &
NGINX_PID=$!
for _ in $(seq 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 0.2)" "$PORT" 2>/dev/null && break
  sleep 0.1
done

export SSL_CERT_FILE=$WORK/ca.pem
echo "(a) $CALLS calls at once, HTTP/2 over TLS"
"$BENCH" burst "https://127.0.0.1:$PORT/hold" "$CALLS"
echo "connections nginx saw: $(grep '/hold' "$WORK/access.log" | cut -d'|' -f1 | sort -u | wc -l)" \
  "(goal <= $(( (CALLS + 99) / 100 + 1 )))"
echo "(b) a gzip stream inflating to 1 GiB ($(du -k "$WORK/www/bomb.sse" | cut -f1) KiB on the wire)"
"$BENCH" bomb "https://127.0.0.1:$PORT/bomb.sse"
