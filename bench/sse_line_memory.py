"""Memory of a stream whose line never ends, through the installed module.

A fake provider (tests/fakes/fake_server.py, in its own process) answers
every attempt with "data: " and then 200 MB without a line feed. The call
fails once the 64 MiB line cap is reached (four attempts: the failure is
retried). Printed per call: how far the process's peak RSS rose above the
level before the call, and how much stayed resident afterwards.

    scripts/test   # or any build that leaves build/native/stage
    PYTHONPATH=build/native/stage .venv/bin/python bench/sse_line_memory.py [--calls 5] [--concurrent 1]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
import urllib.request

from torvel_client._native import NativeClient, NativeError

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "..", "tests", "fakes", "fake_server.py")
MIB = 1 << 20

DIALECTS = {
    "kimi": ("kimi::kimi-for-coding", "/coding/v1/chat/completions"),
    "deepseek": ("deepseek::deepseek-chat", "/responses"),
}


def status_kib(name: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def envelope(model: str) -> str:
    return json.dumps({
        "model": model,
        "request": {"messages": [{"role": "user", "content": "hi"}], "schema_name": "s",
                    "schema": {"type": "object"}},
        "timeout": 60, "idle_timeout": 10, "stall_timeout": 10, "validation_retries": 0,
    })


async def run(args: argparse.Namespace, url: str, control) -> None:
    os.environ.update({
        "KIMI_API_KEY": "k", "KIMI_CODE_BASE_URL": url + "/coding/v1/",
        "DEEPSEEK_API_KEY": "k", "TORVEL_DEEPSEEK_BASE_URL": url + "/",
    })
    client = NativeClient()
    # Start the runtime and the backends before measuring.
    for model, _ in DIALECTS.values():
        try:
            await client.infer(envelope(model))
        except NativeError:
            pass
    print(f"{'driver':9} {'call':>4} {'peak rise MiB':>14} {'left MiB':>9} {'seconds':>8}  outcome")
    for name, (model, path) in DIALECTS.items():
        control("POST", "reset", {})
        control("POST", "script", {"method": "POST", "path": path, "chunked": True, "times": 0,
                                   "headers": {"Content-Type": "text/event-stream"},
                                   "chunks": ["data: ", {"data": "x" * MIB, "repeat": 200}]})
        for call in range(args.calls):
            before = status_kib("VmRSS")
            reset_peak()
            started = time.monotonic()
            calls = [client.infer(envelope(model)) for _ in range(args.concurrent)]
            results = await asyncio.gather(*calls, return_exceptions=True)
            took = time.monotonic() - started
            rise = (status_kib("VmHWM") - before) / 1024
            left = (status_kib("VmRSS") - before) / 1024
            outcome = results[0].args if isinstance(results[0], NativeError) else results[0]
            print(f"{name:9} {call:>4} {rise:>14.1f} {left:>9.1f} {took:>8.2f}  {outcome}")
    client.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--concurrent", type=int, default=1, help="streams in flight at once per call")
    args = parser.parse_args()
    proc = subprocess.Popen([sys.executable, FAKES, "--exit-on-stdin-eof"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    url = f"http://127.0.0.1:{int(proc.stdout.readline())}"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def control(method: str, name: str, body: object) -> None:
        req = urllib.request.Request(f"{url}/__fake/{name}", data=json.dumps(body).encode(), method=method)
        with opener.open(req, timeout=10) as reply:
            reply.read()

    try:
        asyncio.run(run(args, url, control))
    finally:
        proc.stdin.close()
        proc.wait(timeout=10)


if __name__ == "__main__":
    main()
