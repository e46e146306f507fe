"""Broken answer streams, end to end through the installed module, for both
stream drivers: kimi (Chat Completions) and deepseek (Responses).

Every fault must end the call in bounded time with its own kind and message,
and must not leave memory behind. The fake server runs as a child process so
that the memory figures are the module's alone.

Stream faults of the first-token and stall timers are retried four times with
backoff before they surface; those cases use a short overall deadline instead
and check that the stream's own timer ended the first attempt (two requests
reach the server before the deadline, where a stream that hung would make
one)."""

from __future__ import annotations

import base64
import json
import os
import subprocess
import sys
import time
import urllib.request
from dataclasses import dataclass

import pytest

from torvel_client._native import NativeClient, NativeError

FAKES = os.path.join(os.path.dirname(__file__), "..", "fakes", "fake_server.py")
MIB = 1 << 20
LINE_CAP = 64 * MIB
ANSWER = '{"name": "Alice", "age": 30}'


class ChildFakeServer:
    """tests/fakes/fake_server.py in its own process, driven over its control API."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, FAKES, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.url = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"
        self._http = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def _call(self, method: str, name: str, body: object = None) -> object:
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + "/__fake/" + name, data=data, method=method)
        with self._http.open(request, timeout=10) as reply:
            return json.loads(reply.read())

    def script(self, response: dict) -> None:
        self._call("POST", "script", response)

    def reset(self) -> None:
        self._call("POST", "reset", {})

    def requests(self) -> list[dict]:
        return self._call("GET", "requests")

    def stop(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def server():
    s = ChildFakeServer()
    yield s
    s.stop()


# ---- The two dialects ----

@dataclass
class Driver:
    model: str
    path: str
    event: object  # text -> one complete event, line feeds included
    end: str       # what ends a complete answer
    read_error: str

    def answer(self, text: str = ANSWER) -> list:
        return [self.event(text[:10]), self.event(text[10:]), self.end]


def kimi_event(text: str, eol: str = "\n") -> str:
    return "data: " + json.dumps({"choices": [{"delta": {"content": text}}]}) + eol + eol


def deepseek_event(text: str, eol: str = "\n") -> str:
    return "data: " + json.dumps({"type": "response.output_text.delta", "delta": text}) + eol + eol


DRIVERS = {
    "kimi": Driver("kimi::kimi-for-coding", "/coding/v1/chat/completions", kimi_event,
                   "data: [DONE]\n\n", "stream read error"),
    "deepseek": Driver("deepseek::deepseek-chat", "/responses", deepseek_event,
                       'data: {"type":"response.completed","response":{"id":"r1"}}\n\n',
                       "Responses stream read error"),
}


@pytest.fixture
def pointed_at(server, isolated_home, monkeypatch):
    server.reset()
    monkeypatch.setenv("KIMI_API_KEY", "k")
    monkeypatch.setenv("KIMI_CODE_BASE_URL", server.url + "/coding/v1/")
    monkeypatch.setenv("DEEPSEEK_API_KEY", "k")
    monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url + "/")
    return server


# ---- Memory of this process ----

def _status_kib(name: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def rss() -> int:
    return _status_kib("VmRSS") * 1024


def reset_peak() -> int:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return rss()


def peak() -> int:
    return _status_kib("VmHWM") * 1024


HAVE_PROC = os.path.exists("/proc/self/clear_refs")


# ---- The fault matrix ----

# A pause between chunks long enough for each to reach the client as a block of its own.
SEPARATE_MS = 30


def b64(raw: bytes) -> dict:
    return {"data_b64": base64.b64encode(raw).decode()}


@dataclass
class Fault:
    name: str
    chunks: object             # Driver -> list of chunks
    expect: object             # Driver -> (kind, message), or the output for a stream that must succeed
    idle: float = 1
    stall: float = 1
    timeout: float = 10
    requests: int | None = None  # how many stream requests the server must see
    peak_bytes: int = 16 * MIB   # above the level before the call
    within_s: float = 5
    times: int = 0               # 0: every attempt gets the same stream


def _crlf_split(d: Driver) -> list:
    body = "".join(d.event(part, "\r\n") for part in (ANSWER[:7], ANSWER[7:])) + d.end.replace("\n", "\r\n")
    cuts = [i + 1 for i, c in enumerate(body) if c == "\r"]  # every CR ends a chunk; its LF starts the next
    return [{"data": body[a:b], "delay_ms": SEPARATE_MS} for a, b in zip([0] + cuts, cuts + [len(body)])]


def _invalid_utf8(d: Driver) -> list:
    line = d.event(ANSWER.replace("Alice", "Al@ce")).encode()
    at = line.index(b"@")
    return [b64(b": \xfe\xff keep-alive\n\n" + line[:at] + b"\xff"),
            {**b64(line[at + 1:]), "delay_ms": SEPARATE_MS}, {"data": d.end, "delay_ms": SEPARATE_MS}]


def _trickle(d: Driver) -> list:
    # Output first, then an event that arrives one byte a second: bytes that
    # complete no line are not progress, so the stall timer still fires.
    slow = d.event("never finished")
    return [d.event(ANSWER[:5])] + [{"data": c, "delay_ms": 1000} for c in slow]


FAULTS = [
    Fault("reset mid-stream",
          lambda d: [d.event(ANSWER[:5]), {"data": d.event(ANSWER[5:])[:12]}, {"reset": True}],
          lambda d: ("Provider", d.read_error), requests=4),
    Fault("headers then silence", lambda d: [{"silence": True}],
          lambda d: ("Timeout", "inference deadline exceeded"), timeout=1.8, requests=2),
    Fault("comments only",
          lambda d: [{"data": ": keep-alive\n\n", "delay_ms": 250} for _ in range(40)] + d.answer(),
          lambda d: ("Timeout", "inference deadline exceeded"), timeout=1.8, requests=2),
    Fault("1 byte/s trickle", _trickle,
          lambda d: ("Timeout", "inference deadline exceeded"), idle=1.5, stall=1.5, timeout=2.5, requests=2),
    Fault("line without end",
          lambda d: ["data: ", {"data": "x" * MIB, "repeat": 200}],
          # Timers long enough that the cap, not a slow transfer, ends each attempt.
          lambda d: ("Provider", d.read_error), idle=10, stall=10, timeout=30, requests=4,
          peak_bytes=LINE_CAP + 8 * MIB, within_s=20),
    Fault("invalid UTF-8", _invalid_utf8, lambda d: {"name": "Al\ufffdce", "age": 30}, requests=1, times=1),
    Fault("CRLF split across chunks", _crlf_split, lambda d: {"name": "Alice", "age": 30}, requests=1, times=1),
]


@pytest.mark.skipif(not HAVE_PROC, reason="needs /proc/self/status and clear_refs for the memory figures")
@pytest.mark.parametrize("driver", sorted(DRIVERS))
@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
@pytest.mark.asyncio
async def test_stream_fault(fault, driver, pointed_at, make_envelope):
    d = DRIVERS[driver]
    client = NativeClient()

    def envelope(timeout=10, idle=1, stall=1):
        return make_envelope(model=d.model, timeout=timeout, idle_timeout=idle, stall_timeout=stall,
                             validation_retries=0)

    # A first good call starts the runtime and the connection pool, so the
    # figures below are the fault's alone.
    pointed_at.script({"method": "POST", "path": d.path, "chunked": True,
                       "headers": {"Content-Type": "text/event-stream"}, "chunks": d.answer()})
    assert json.loads(await client.infer(envelope()))["output"] == {"name": "Alice", "age": 30}
    pointed_at.reset()

    pointed_at.script({"method": "POST", "path": d.path, "chunked": True, "times": fault.times,
                       "headers": {"Content-Type": "text/event-stream"}, "chunks": fault.chunks(d)})
    before = reset_peak()
    started = time.monotonic()
    expected = fault.expect(d)
    try:
        raw = await client.infer(envelope(fault.timeout, fault.idle, fault.stall))
        outcome = json.loads(raw)["output"]
    except NativeError as e:
        outcome = e.args
    took = time.monotonic() - started
    grew = peak() - before
    left = rss() - before
    client.close()

    assert outcome == (tuple(expected) if isinstance(expected, tuple) else expected)
    assert took < min(fault.timeout, fault.within_s) + 1, f"took {took:.2f}s"
    if fault.requests is not None:
        assert len([r for r in pointed_at.requests() if r["path"] == d.path]) == fault.requests
    assert grew <= fault.peak_bytes, f"peak grew by {grew / MIB:.1f} MiB"
    assert left <= 10 * 1000 * 1000, f"{left / MIB:.1f} MiB still resident after the call"
