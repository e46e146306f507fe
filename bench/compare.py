#!/usr/bin/env python3
"""Side-by-side: torvel_client against openai-python (httpx and aiohttp
transports, each with jsonschema) on one loopback stream server.

    python bench/compare.py [--throughput] [--inflight] [--latency] [--all]

Without a part named it runs the throughput table and the in-flight test.
bench/compare is the one-command wrapper (stages the extension, installs
the peers); run this directly with torvel_client importable and openai,
aiohttp, httpx and jsonschema installed.

Every driver runs in a process of its own, against the same server
(bench/compare_server.py, also a process of its own), with the same
schema and the same answer; each checks its answer against the schema and
against the expected value. Figures per cell:
  CPU/call    user+sys CPU of the whole process (every thread, the Python
              side included) over the measured window / calls in it
  calls/s     calls completed in the measured window / its wall time
  peak RSS    ru_maxrss of the process at the end
  conns       connections the server accepted / calls made (warm-up too)
Per driver: the 1-chunk fixed cost and the per-chunk slope between the two
largest chunk counts. Ratios are peer / this module.

Scale with environment variables:
  COMPARE_SECONDS       measured seconds per cell (default 3)
  COMPARE_WARMUP        warm-up calls per cell, not measured (default 100)
  COMPARE_CONCURRENCY   calls in flight per driver (default 100)
  COMPARE_CHUNKS        chunk counts (default 1,200,1000)
  COMPARE_MODES         chat, responses (default both)
  COMPARE_INFLIGHT      calls held open at once (default 5000)
  COMPARE_LATENCY_RATES arrivals per second (default 500,1000)
  COMPARE_LATENCY_SECONDS  seconds of arrivals per rate (default 10)
  COMPARE_LATENCY_CHUNKS   chunks per answer in the latency test (default 20)
  COMPARE_FRAMING       chunked (default) or length: how the server frames bodies
  COMPARE_DRIVERS       which drivers the throughput table runs (default torvel,openai-httpx,openai-aiohttp)
  COMPARE_PROFILE       a folder: run this module's throughput cells under `perf record -g`
                        (cpu-clock) and write one perf.data per cell there
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from compare_server import ANSWER  # noqa: E402

SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "minLength": 1},
        "age": {"type": "integer", "minimum": 0},
        "city": {"type": "string"},
        "tags": {"type": "array", "items": {"type": "string"}},
        "notes": {"type": "string"},
    },
    "required": ["name", "age", "city", "tags", "notes"],
    "additionalProperties": False,
}
MESSAGES = [
    {"role": "system", "content": "You extract data about people."},
    {"role": "user", "content": "Alice Example is 30 and lives in Lisbon."},
]
KIMI_MODEL = "kimi-for-coding"
DEEPSEEK_MODEL = "deepseek-chat"

DRIVERS = ("torvel", "openai-httpx", "openai-aiohttp")
LABELS = {"torvel": "torvel_client", "openai-httpx": "openai+httpx", "openai-aiohttp": "openai+aiohttp",
          "aiohttp-min": "aiohttp (minimal)"}


def env_int(name: str, default: int) -> int:
    return int(os.environ.get(name, default))


def env_list(name: str, default: str) -> list[str]:
    return [x.strip() for x in os.environ.get(name, default).split(",") if x.strip()]


# ---------------------------------------------------------------- server side

class Server:
    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, str(HERE / "compare_server.py")],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def close(self) -> None:
        self.proc.terminate()
        self.proc.wait()


_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def control(port: int, what: str) -> dict:
    method = "POST" if what == "reset" else "GET"
    req = urllib.request.Request(f"http://127.0.0.1:{port}/__{what}", data=b"" if method == "POST" else None,
                                 method=method)
    with _opener.open(req) as r:
        return json.loads(r.read())


# ---------------------------------------------------------------- driver side

def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def proc_status() -> dict[str, int]:
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    return out


def raise_fd_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def make_validator():
    import jsonschema
    cls = jsonschema.validators.validator_for(SCHEMA)
    cls.check_schema(SCHEMA)
    return cls(SCHEMA)


def check_answer(output) -> None:
    if output != ANSWER:
        raise SystemExit(f"wrong answer: {str(output)[:200]}")


def torvel_env(port: int, mode: str, chunks: int, home: str, hold: bool = False) -> None:
    """Points the module's Kimi (Chat Completions) and DeepSeek (Responses)
    backends at the bench server; read when each backend is first built."""
    os.environ.update({
        "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "KIMI_CODE_HOME": os.path.join(home, ".kimi-code"), "OSTREL_CONFIG_HOME": os.path.join(home, "ostrel"),
        "KIMI_API_KEY": "sk-bench", "DEEPSEEK_API_KEY": "sk-bench",
        "KIMI_CODE_BASE_URL": f"http://127.0.0.1:{port}/{'hold' if hold else 'chat'}/{chunks}/v1/",
        "TORVEL_DEEPSEEK_BASE_URL": f"http://127.0.0.1:{port}/{'hold' if hold else 'responses'}/{chunks}",
    })


def torvel_envelope(mode: str, long_timeouts: bool = False) -> str:
    t = 600 if long_timeouts else 60
    return json.dumps({
        "model": f"kimi::{KIMI_MODEL}" if mode == "chat" else f"deepseek::{DEEPSEEK_MODEL}",
        "request": {"messages": MESSAGES, "schema_name": "person", "schema": SCHEMA},
        "reasoning_effort": None, "service_tier": None,
        "timeout": t, "idle_timeout": t, "stall_timeout": t, "validation_retries": 0,
    })


class TorvelDriver:
    def __init__(self, port: int, mode: str, chunks: int) -> None:
        from torvel_client import NativeClient
        self.home = tempfile.mkdtemp(prefix="torvel-compare-")
        torvel_env(port, mode, chunks, self.home)
        self.client = NativeClient()
        self.raw = torvel_envelope(mode)

    async def call(self):
        result = await self.client.infer(self.raw)
        return json.loads(result)["output"]

    async def close(self) -> None:
        self.client.close()


class OpenAIDriver:
    def __init__(self, port: int, mode: str, chunks: int, transport: str) -> None:
        import openai
        self.mode = mode
        self.validator = make_validator()
        base = (f"http://127.0.0.1:{port}/chat/{chunks}/v1" if mode == "chat"
                else f"http://127.0.0.1:{port}/responses/{chunks}")
        kwargs = {"base_url": base, "api_key": "sk-bench", "max_retries": 0, "timeout": 60}
        if transport == "aiohttp":
            kwargs["http_client"] = openai.DefaultAioHttpClient()
        self.client = openai.AsyncOpenAI(**kwargs)

    async def call(self):
        parts = []
        usage = None
        if self.mode == "chat":
            stream = await self.client.chat.completions.create(
                model=KIMI_MODEL, messages=MESSAGES, stream=True, stream_options={"include_usage": True},
                response_format={"type": "json_schema",
                                 "json_schema": {"name": "person", "schema": SCHEMA, "strict": True}})
            async for chunk in stream:
                if chunk.choices:
                    content = chunk.choices[0].delta.content
                    if content:
                        parts.append(content)
                if chunk.usage is not None:
                    usage = chunk.usage
        else:
            stream = await self.client.responses.create(
                model=DEEPSEEK_MODEL, input=MESSAGES, stream=True,
                text={"format": {"type": "json_schema", "name": "person", "schema": SCHEMA, "strict": True}})
            async for event in stream:
                if event.type == "response.output_text.delta":
                    parts.append(event.delta)
                elif event.type == "response.completed":
                    usage = event.response.usage
        if usage is None:
            raise RuntimeError("stream ended without usage")
        output = json.loads("".join(parts))
        self.validator.validate(output)
        return output

    async def close(self) -> None:
        await self.client.close()


class AiohttpMinimal:
    """The least a client can do: post, read SSE lines, join the deltas,
    parse and validate."""

    def __init__(self, port: int, mode: str, chunks: int, hold: bool = False) -> None:
        import aiohttp
        self.validator = make_validator()
        self.session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0), trust_env=False)
        path = "hold" if hold else "chat"
        self.url = f"http://127.0.0.1:{port}/{path}/{chunks}/v1/chat/completions"
        self.body = json.dumps({
            "model": KIMI_MODEL, "messages": MESSAGES, "stream": True, "stream_options": {"include_usage": True},
            "response_format": {"type": "json_schema",
                                "json_schema": {"name": "person", "schema": SCHEMA, "strict": True}}}).encode()
        self.headers = {"Authorization": "Bearer sk-bench", "Content-Type": "application/json"}

    async def call(self):
        parts = []
        usage = None
        async with self.session.post(self.url, data=self.body, headers=self.headers) as resp:
            if resp.status != 200:
                raise RuntimeError(f"HTTP {resp.status}")
            async for line in resp.content:
                if not line.startswith(b"data:"):
                    continue
                payload = line[5:].strip()
                if payload == b"[DONE]":
                    break
                chunk = json.loads(payload)
                for choice in chunk.get("choices") or ():
                    content = choice.get("delta", {}).get("content")
                    if content:
                        parts.append(content)
                if chunk.get("usage"):
                    usage = chunk["usage"]
        if usage is None:
            raise RuntimeError("stream ended without usage")
        output = json.loads("".join(parts))
        self.validator.validate(output)
        return output

    async def close(self) -> None:
        await self.session.close()


def make_driver(name: str, port: int, mode: str, chunks: int):
    if name == "torvel":
        return TorvelDriver(port, mode, chunks)
    if name == "openai-httpx":
        return OpenAIDriver(port, mode, chunks, "httpx")
    if name == "openai-aiohttp":
        return OpenAIDriver(port, mode, chunks, "aiohttp")
    if name == "aiohttp-min":
        return AiohttpMinimal(port, mode, chunks)
    raise SystemExit(f"unknown driver {name}")


async def throughput_cell(a) -> dict:
    raise_fd_limit()
    control(a.port, "reset")
    driver = make_driver(a.driver, a.port, a.mode, a.chunks)
    check_answer(await driver.call())
    calls = 1

    async def worker(deadline=None, limit=None):
        nonlocal calls
        done = 0
        while True:
            if deadline is not None and time.perf_counter() >= deadline:
                return done
            if limit is not None and calls >= limit:
                return done
            calls += 1
            check_answer(await driver.call())
            done += 1

    await asyncio.gather(*(worker(limit=a.warmup) for _ in range(a.concurrency)))
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    done = await asyncio.gather(*(worker(deadline=t0 + a.seconds) for _ in range(a.concurrency)))
    wall, cpu = time.perf_counter() - t0, cpu_seconds() - cpu0
    measured = sum(done)
    stats = control(a.port, "stats")
    await driver.close()
    return {"calls": calls, "measured": measured, "wall": wall, "cpu": cpu,
            "cpu_us_per_call": cpu / measured * 1e6, "calls_per_s": measured / wall,
            "maxrss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
            "connections": stats["connections"], "server_requests": stats["requests"]}


async def inflight_cell(a) -> dict:
    """N calls held open at once; the server holds every stream after its
    first chunk until the client goes away."""
    raise_fd_limit()
    n = a.inflight
    if a.driver == "torvel":
        from torvel_client import NativeClient, NativeError
        home = tempfile.mkdtemp(prefix="torvel-compare-")
        # DeepSeek finishes the warm-up call; Kimi is the one held open.
        torvel_env(a.port, "chat", 1, home, hold=True)
        os.environ["TORVEL_DEEPSEEK_BASE_URL"] = f"http://127.0.0.1:{a.port}/responses/1"
        client = NativeClient()
        check_answer(json.loads(await client.infer(torvel_envelope("responses")))["output"])
        held_raw = torvel_envelope("chat", long_timeouts=True)
        before = proc_status()
        control(a.port, "reset")
        futures = [client.infer(held_raw) for _ in range(n)]
        stats = await wait_held(a.port, n)
        during = proc_status()
        client.close()
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        cancelled = sum(1 for o in outcomes if isinstance(o, NativeError) and o.args[0] == "Cancelled")
        after = proc_status()
    else:
        driver = AiohttpMinimal(a.port, "chat", 1)
        check_answer(await driver.call())
        held = AiohttpMinimal(a.port, "chat", 1, hold=True)
        before = proc_status()
        control(a.port, "reset")
        tasks = [asyncio.ensure_future(held.call()) for _ in range(n)]
        stats = await wait_held(a.port, n)
        during = proc_status()
        for t in tasks:
            t.cancel()
        outcomes = await asyncio.gather(*tasks, return_exceptions=True)
        cancelled = sum(1 for o in outcomes if isinstance(o, asyncio.CancelledError))
        await held.close()
        await driver.close()
        after = proc_status()
    return {"inflight": n, "held_by_server": stats["held"], "connections": stats["connections"],
            "threads_before": before["Threads"], "threads_during": during["Threads"],
            "threads_after": after["Threads"], "rss_before_kib": before["VmRSS"],
            "rss_during_kib": during["VmRSS"], "rss_after_kib": after["VmRSS"],
            "rss_per_call_kib": (during["VmRSS"] - before["VmRSS"]) / n, "cancelled": cancelled}


async def wait_held(port: int, n: int) -> dict:
    deadline = time.monotonic() + 120
    while True:
        stats = control(port, "stats")
        if stats["held"] >= n:
            return stats
        if time.monotonic() > deadline:
            raise SystemExit(f"only {stats['held']} of {n} streams reached the server")
        await asyncio.sleep(0.1)


async def latency_cell(a) -> dict:
    """Open-loop arrivals at a fixed rate: each call starts on schedule
    whether or not earlier ones have finished."""
    raise_fd_limit()
    driver = make_driver(a.driver, a.port, "chat", a.chunks)
    check_answer(await driver.call())
    for _ in range(5):
        await asyncio.gather(*(driver.call() for _ in range(50)))
    loop = asyncio.get_running_loop()
    latencies: list[float] = []
    failures: list[BaseException] = []
    total = int(a.rate * a.seconds)
    pending = set()

    if a.driver == "torvel":
        client, raw = driver.client, driver.raw

        def start():
            t = time.perf_counter()
            fut = client.infer(raw)

            def done(f, t=t):
                latencies.append(time.perf_counter() - t)
                pending.discard(f)
                if f.exception() is not None:
                    failures.append(f.exception())
            pending.add(fut)
            fut.add_done_callback(done)
    else:
        def start():
            t = time.perf_counter()
            task = loop.create_task(driver.call())

            def done(f, t=t):
                latencies.append(time.perf_counter() - t)
                pending.discard(f)
                if f.exception() is not None:
                    failures.append(f.exception())
            pending.add(task)
            task.add_done_callback(done)

    cpu0 = cpu_seconds()
    t0 = time.perf_counter()
    lag = 0.0
    for i in range(total):
        target = t0 + i / a.rate
        now = time.perf_counter()
        if target > now:
            await asyncio.sleep(target - now)
        else:
            lag = max(lag, now - target)
        start()
    last_start = time.perf_counter()
    while pending:
        await asyncio.sleep(0.01)
    cpu = cpu_seconds() - cpu0
    await driver.close()
    if failures:
        raise SystemExit(f"{len(failures)} calls failed, first: {failures[0]!r}")
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p / 100 * len(latencies)))] * 1e3

    return {"rate": a.rate, "calls": total, "achieved_rate": total / max(last_start - t0, 1e-9),
            "max_start_lag_ms": lag * 1e3, "p50_ms": pct(50), "p99_ms": pct(99), "max_ms": latencies[-1] * 1e3,
            "cpu_us_per_call": cpu / total * 1e6}


def run_driver(a) -> None:
    cell = {"throughput": throughput_cell, "inflight": inflight_cell, "latency": latency_cell}[a.part]
    print(json.dumps(asyncio.run(cell(a))), flush=True)


# ---------------------------------------------------------------- orchestration

def child(port: int, part: str, driver: str, **kw) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--driver", driver, "--part", part, "--port", str(port)]
    for k, v in kw.items():
        cmd += [f"--{k}", str(v)]
    profile = os.environ.get("COMPARE_PROFILE")
    if profile and driver == "torvel" and part == "throughput":
        Path(profile).mkdir(parents=True, exist_ok=True)
        out = Path(profile) / f"perf-{kw.get('mode', 'chat')}-{kw.get('chunks', 1)}.data"
        cmd = ["perf", "record", "-q", "-g", "-e", "cpu-clock", "-o", str(out), "--"] + cmd
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"{driver} {part} {kw} failed (exit {proc.returncode})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def versions() -> str:
    from importlib import metadata
    out = []
    # Recent openai releases ride on httpx2 (the httpx successor) instead of httpx.
    for pkg in ("torvel_client", "openai", "httpx", "httpx2", "aiohttp", "jsonschema"):
        try:
            out.append(f"{pkg} {metadata.version(pkg)}")
        except metadata.PackageNotFoundError:
            if pkg == "torvel_client":  # staged from a build, not installed
                import torvel_client
                out.append(f"torvel_client {torvel_client.__version__} (build)")
    return ", ".join(out) + f"; Python {sys.version.split()[0]}"


def ratio(x: float, y: float) -> str:
    return f"{x / y:.2f}x" if y else "-"


def throughput(port: int) -> None:
    chunks = [int(c) for c in env_list("COMPARE_CHUNKS", "1,200,1000")]
    modes = env_list("COMPARE_MODES", "chat,responses")
    seconds = float(os.environ.get("COMPARE_SECONDS", 3))
    warmup = env_int("COMPARE_WARMUP", 100)
    conc = env_int("COMPARE_CONCURRENCY", 100)
    drivers = [d for d in DRIVERS if d in env_list("COMPARE_DRIVERS", ",".join(DRIVERS))]
    if "torvel" not in drivers:
        raise SystemExit("COMPARE_DRIVERS must include torvel: every ratio is taken against it")
    print(f"\n### Throughput: concurrency {conc}, {seconds:g} s measured per cell after {warmup} warm-up calls\n")
    results = {}
    for mode in modes:
        api = ("Chat Completions (module: kimi provider)" if mode == "chat"
               else "Responses API (module: deepseek provider)")
        print(f"#### {api}\n")
        print("| chunks | driver | CPU/call (us) | calls/s | peak RSS (MiB) | connections / calls "
              "| CPU/call vs module | calls/s vs module | RSS vs module |")
        print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
        for n in chunks:
            for d in drivers:
                r = child(port, "throughput", d, mode=mode, chunks=n, seconds=seconds, warmup=warmup,
                          concurrency=conc)
                results[(mode, n, d)] = r
                base = results[(mode, n, "torvel")]
                rel = ("" if d == "torvel" else
                       f" {ratio(r['cpu_us_per_call'], base['cpu_us_per_call'])} "
                       f"| {ratio(r['calls_per_s'], base['calls_per_s'])} "
                       f"| {ratio(r['maxrss_kib'], base['maxrss_kib'])} ")
                print(f"| {n} | {LABELS[d]} | {r['cpu_us_per_call']:.0f} | {r['calls_per_s']:.0f} "
                      f"| {r['maxrss_kib'] / 1024:.1f} | {r['connections']} / {r['calls']} |"
                      + (rel or " | | ") + "|", flush=True)
        print()
        if 1 in chunks and len([c for c in chunks if c > 1]) >= 2:
            lo, hi = sorted(c for c in chunks if c > 1)[-2:]
            print(f"Fixed cost (CPU/call at 1 chunk) and per-chunk slope (CPU/call between {lo} and {hi} chunks):\n")
            print("| driver | fixed (us/call) | slope (us/chunk) | fixed vs module | slope vs module |")
            print("|---|---:|---:|---:|---:|")
            base_fixed = results[(mode, 1, "torvel")]["cpu_us_per_call"]
            base_slope = (results[(mode, hi, "torvel")]["cpu_us_per_call"]
                          - results[(mode, lo, "torvel")]["cpu_us_per_call"]) / (hi - lo)
            for d in drivers:
                fixed = results[(mode, 1, d)]["cpu_us_per_call"]
                slope = (results[(mode, hi, d)]["cpu_us_per_call"] - results[(mode, lo, d)]["cpu_us_per_call"]) / (hi - lo)
                rel = "| |" if d == "torvel" else f"| {ratio(fixed, base_fixed)} | {ratio(slope, base_slope)} |"
                print(f"| {LABELS[d]} | {fixed:.0f} | {slope:.2f} {rel}")
            print()


def inflight(port: int) -> None:
    n = env_int("COMPARE_INFLIGHT", 5000)
    print(f"\n### {n} calls in flight in one process (server holds every stream open after its first chunk)\n")
    print("| driver | threads before / during / after | RSS before -> during (MiB) | RSS per in-flight call (KiB) "
          "| connections | cancelled at close |")
    print("|---|---:|---:|---:|---:|---:|")
    for d in ("torvel", "aiohttp-min"):
        r = child(port, "inflight", d, **{"inflight-calls": n})
        print(f"| {LABELS[d]} | {r['threads_before']} / {r['threads_during']} / {r['threads_after']} "
              f"| {r['rss_before_kib'] / 1024:.1f} -> {r['rss_during_kib'] / 1024:.1f} "
              f"| {r['rss_per_call_kib']:.1f} | {r['connections']} | {r['cancelled']} / {n} |", flush=True)
    print()


def latency(port: int) -> None:
    rates = [int(r) for r in env_list("COMPARE_LATENCY_RATES", "500,1000")]
    seconds = float(os.environ.get("COMPARE_LATENCY_SECONDS", 10))
    chunks = env_int("COMPARE_LATENCY_CHUNKS", 20)
    print(f"\n### Latency, infer() to the Future's result: open-loop arrivals for {seconds:g} s, "
          f"Chat Completions, {chunks} chunks per answer\n")
    print("| rate (calls/s) | driver | achieved rate | p50 (ms) | p99 (ms) | max (ms) | CPU/call (us) "
          "| p50 vs module | p99 vs module |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|")
    for rate in rates:
        base = None
        for d in ("torvel", "aiohttp-min"):
            r = child(port, "latency", d, rate=rate, seconds=seconds, chunks=chunks)
            base = base or r
            rel = "| |" if d == "torvel" else f"| {ratio(r['p50_ms'], base['p50_ms'])} | {ratio(r['p99_ms'], base['p99_ms'])} |"
            print(f"| {rate} | {LABELS[d]} | {r['achieved_rate']:.0f} | {r['p50_ms']:.2f} | {r['p99_ms']:.2f} "
                  f"| {r['max_ms']:.1f} | {r['cpu_us_per_call']:.0f} {rel}", flush=True)
    print()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--throughput", action="store_true", help="the CPU / calls/s / RSS / connections table")
    p.add_argument("--inflight", action="store_true", help="many calls held open in one process")
    p.add_argument("--latency", action="store_true", help="open-loop latency at fixed arrival rates")
    p.add_argument("--all", action="store_true", help="all three parts")
    # Used by the child processes.
    p.add_argument("--driver", help=argparse.SUPPRESS)
    p.add_argument("--part", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    p.add_argument("--mode", default="chat", help=argparse.SUPPRESS)
    p.add_argument("--chunks", type=int, default=1, help=argparse.SUPPRESS)
    p.add_argument("--seconds", type=float, default=3, help=argparse.SUPPRESS)
    p.add_argument("--warmup", type=int, default=200, help=argparse.SUPPRESS)
    p.add_argument("--concurrency", type=int, default=100, help=argparse.SUPPRESS)
    p.add_argument("--inflight-calls", dest="inflight_n", type=int, help=argparse.SUPPRESS)
    p.add_argument("--rate", type=int, default=500, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.driver:
        a.inflight = a.inflight_n
        run_driver(a)
        return 0

    parts = {"throughput": a.throughput or a.all, "inflight": a.inflight or a.all, "latency": a.latency or a.all}
    if not any(parts.values()):
        parts["throughput"] = parts["inflight"] = True
    for var in ("no_proxy", "NO_PROXY"):
        os.environ[var] = ",".join(filter(None, [os.environ.get(var, ""), "127.0.0.1", "localhost"]))
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {os.cpu_count()} CPUs ({cpu})")
    print(versions())
    server = Server()
    try:
        if parts["throughput"]:
            throughput(server.port)
        if parts["inflight"]:
            inflight(server.port)
        if parts["latency"]:
            latency(server.port)
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
