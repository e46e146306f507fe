#!/usr/bin/env python3
"""Soak benchmark: many structured-inference calls through the Python module
against a loopback provider, watching the process's resident memory.

    python bench/soak.py [--calls N] [--concurrency C] [--server nginx|fake]

Calls cycle through three paths, each with its own NativeClient (the
DeepSeek backend reads its base URL when it is built):
  valid    HTTP 200, a streamed answer that satisfies the schema
  http400  HTTP 400 with a provider error body (fails, not retried)
  invalid  HTTP 200, a streamed answer that fails the schema, with no
           validation retries (fails with StructuredOutput)
Every outcome is checked; a wrong one stops the run.

The provider is nginx answering fixed bodies (default), or the project's
scriptable fake server (tests/fakes/fake_server.py, --server fake), which
is much slower and becomes the bottleneck. Memory: resident set size after
a warm-up (allocator pools and connection caches filled) and at the end;
the growth between them is the figure that matters.

Run with the extension on PYTHONPATH (bench/run_soak.sh does this).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

SCHEMA = {
    "type": "object",
    "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
    "required": ["name", "age"],
    "additionalProperties": False,
}


def sse(text: str) -> str:
    events = [
        {"type": "response.created", "response": {"id": "resp_soak"}},
        {"type": "response.output_text.delta", "delta": text[: len(text) // 2]},
        {"type": "response.output_text.delta", "delta": text[len(text) // 2:]},
        {"type": "response.completed",
         "response": {"id": "resp_soak", "usage": {"input_tokens": 40, "output_tokens": 8}}},
    ]
    return "".join(f"data: {json.dumps(e)}\n\n" for e in events)


VALID_BODY = sse('{"name": "Alice", "age": 30}')
INVALID_BODY = sse('{"name": "Alice"}')
ERROR_BODY = json.dumps({"error": {"message": "Invalid request: unknown parameter", "type": "invalid_request_error"}})

PATHS = {
    # name: (status, content type, body)
    "valid": (200, "text/event-stream", VALID_BODY),
    "http400": (400, "application/json", ERROR_BODY),
    "invalid": (200, "text/event-stream", INVALID_BODY),
}


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int) -> None:
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def nginx_quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


class NginxProvider:
    def __init__(self, workdir: Path):
        self.port = free_port()
        locations = "".join(
            f"    location = /{name}/responses {{ default_type {ctype}; return {status} {nginx_quote(body)}; }}\n"
            for name, (status, ctype, body) in PATHS.items())
        conf = workdir / "nginx.conf"
        conf.write_text(f"""daemon off;
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  client_body_buffer_size 64k;
  server {{
    listen 127.0.0.1:{self.port};
{locations}  }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(workdir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def base_url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait()


class FakeProvider:
    def __init__(self, workdir: Path):
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "tests/fakes/fake_server.py")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        script = [
            {"method": "POST", "path": f"/{name}/responses", "times": 0, "status": status,
             "headers": {"Content-Type": ctype}, "body": body}
            for name, (status, ctype, body) in PATHS.items()
        ]
        import urllib.request
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/__fake/script", data=json.dumps(script).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(req).read()

    def base_url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait()


def envelope() -> str:
    return json.dumps({
        "model": "deepseek::deepseek-chat",
        "request": {"messages": [{"role": "user", "content": "Alice is 30."}], "schema_name": "person",
                    "schema": SCHEMA},
        "reasoning_effort": None, "service_tier": None,
        "timeout": 60, "idle_timeout": 30, "stall_timeout": 30, "validation_retries": 0,
    })


def check(name: str, outcome) -> None:
    from torvel_client import NativeError
    if name == "valid":
        if isinstance(outcome, BaseException):
            raise SystemExit(f"valid path failed: {outcome!r}")
        if json.loads(outcome)["output"] != {"age": 30, "name": "Alice"}:
            raise SystemExit(f"valid path answered {outcome}")
        return
    if not isinstance(outcome, NativeError):
        raise SystemExit(f"{name} path gave {outcome!r}")
    kind = outcome.args[0]
    expected = {"http400": ("Provider", "InvalidRequest"), "invalid": ("StructuredOutput",)}[name]
    if kind not in expected:
        raise SystemExit(f"{name} path failed with {outcome.args!r}")


async def run(args) -> int:
    os.environ["DEEPSEEK_API_KEY"] = "sk-soak"
    for var in ("no_proxy", "NO_PROXY"):
        os.environ[var] = ",".join(filter(None, [os.environ.get(var, ""), "127.0.0.1", "localhost"]))
    from torvel_client import NativeClient

    workdir = Path(tempfile.mkdtemp(prefix="torvel-soak-"))
    os.chmod(workdir, 0o755)
    provider = (NginxProvider if args.server == "nginx" else FakeProvider)(workdir)
    try:
        rss_before = rss_kib()
        raw = envelope()
        clients = {}
        for name in PATHS:
            os.environ["TORVEL_DEEPSEEK_BASE_URL"] = provider.base_url(name)
            clients[name] = NativeClient()
            try:
                outcome = await clients[name].infer(raw)
            except Exception as e:  # noqa: BLE001 - the outcome is checked
                outcome = e
            check(name, outcome)
        names = list(PATHS)

        counts = {n: 0 for n in names}
        next_call = 0

        async def worker(limit: int) -> None:
            nonlocal next_call
            while next_call < limit:
                i = next_call
                next_call += 1
                name = names[i % len(names)]
                try:
                    outcome = await clients[name].infer(raw)
                except Exception as e:  # noqa: BLE001
                    outcome = e
                check(name, outcome)
                counts[name] += 1

        async def phase(limit: int) -> float:
            t0 = time.perf_counter()
            await asyncio.gather(*(worker(limit) for _ in range(args.concurrency)))
            return time.perf_counter() - t0

        warmup = min(args.warmup, args.calls)
        await phase(warmup)
        rss_start = rss_kib()
        print(f"rss before any call: {rss_before} KiB; after {warmup} warm-up calls: {rss_start} KiB", flush=True)

        samples = []
        step = max((args.calls - warmup) // 10, 1)
        t0 = time.perf_counter()
        cpu0 = time.process_time()
        done = warmup
        while done < args.calls:
            target = min(done + step, args.calls)
            await phase(target)
            done = target
            samples.append(rss_kib())
            elapsed = time.perf_counter() - t0
            print(f"  {done:>9} calls  {elapsed:8.1f} s  {(done - warmup) / elapsed:8.0f} calls/s  rss {samples[-1]} KiB",
                  flush=True)
        elapsed = time.perf_counter() - t0
        cpu = time.process_time() - cpu0
        rss_end = rss_kib()
        measured = args.calls - warmup
        growth = (rss_end - rss_start) / rss_start * 100
        print(json.dumps({
            "server": args.server, "calls": args.calls, "warmup_calls": warmup, "concurrency": args.concurrency,
            "per_path": counts, "seconds": round(elapsed, 1), "calls_per_s": round(measured / elapsed),
            "client_cpu_us_per_call": round(cpu / measured * 1e6, 1),
            "rss_kib": {"before_calls": rss_before, "start": rss_start, "end": rss_end, "peak_sample": max(samples)},
            "rss_growth_percent": round(growth, 2),
        }))
        for c in clients.values():
            c.close()
        return 0 if growth < args.max_growth else 1
    finally:
        provider.close()
        shutil.rmtree(workdir, ignore_errors=True)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--calls", type=int, default=1_000_000)
    p.add_argument("--concurrency", type=int, default=50)
    p.add_argument("--warmup", type=int, default=20_000, help="calls before the start RSS is taken")
    p.add_argument("--server", choices=("nginx", "fake"), default="nginx")
    p.add_argument("--max-growth", type=float, default=5.0, help="percent; exit status 1 above it")
    args = p.parse_args()
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
