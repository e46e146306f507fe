"""A scriptable HTTP/1.1 server that stands in for the hosted providers in tests.

This is the low-level engine under `torvel_client.testing.Simulator`; it is
pure standard library and imports nothing from the rest of the package, so
it also runs as a stand-alone program for the native test suites.

Run as a program it listens on 127.0.0.1 (port 0 unless --port is given) and
prints the port as its first line of standard output. Imported, `FakeServer`
runs the same server on a background thread.

Tests queue scripted responses and read back the requests the server got,
over HTTP under the reserved prefix /__fake/ or through `FakeServer`:

    POST /__fake/script     body: one response object or a JSON array of them
    GET  /__fake/requests   the recorded requests, oldest first
    POST /__fake/reset      forget every queued response and recorded request

A scripted response (every field optional; unknown fields are rejected):

    method, path    which requests it answers; without a path it joins the
                    default queue, without a method it answers any method
    times           how many requests it answers (default 1, 0 = forever)
    delay_ms        wait before the status line
    reset, silence  instead of answering: close the connection abruptly, or
                    never answer while keeping the connection open
    status, reason  status line (default 200 and the standard phrase)
    headers         an object or a list of [name, value] pairs
    body | json | chunks
                    the body: a text, a JSON value (Content-Type defaults to
                    application/json) or a list of chunks
    chunked         Transfer-Encoding: chunked instead of Content-Length
    close           close the connection after this response
    early           answer as soon as the request head is in, then hang up without
                    reading the request body: send FIN and discard whatever the
                    client still uploads (as servers refusing a large upload
                    do); the recorded body is empty

A chunk is a text or an object with: data (text) or data_b64, repeat (send the
data that many times), delay_ms (wait before it), reset or silence (must be
last: close abruptly here, or stop sending and keep the connection open).
With Content-Length the length announced is that of every data chunk (unless
the headers name one), so for a body cut short by a reset or silence either
use `chunked` (the final empty chunk is never sent) or announce a larger
Content-Length in `headers`.

Requests with no scripted response go to the server's `fallback` (if one is
set: a callable taking the RecordedRequest and returning a ScriptedResponse
or None); otherwise, or when it returns None, they get 404 and the text
"fake server: no scripted response for METHOD PATH".
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import http
import json
import socket
import struct
import sys
import threading
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, TypeAlias
from urllib.parse import urlsplit

#: Any value a JSON document can hold: what a script or a request body carries.
JSONValue: TypeAlias = Any

CONTROL_PREFIX = "/__fake/"
MAX_HEAD_BYTES = 64 * 1024
LINGER_SECONDS = 5.0  # how long an early answer waits for the upload to stop

RESPONSE_FIELDS = {
    "method", "path", "times", "delay_ms", "reset", "silence", "status", "reason",
    "headers", "body", "json", "chunks", "chunked", "close", "early",
}
CHUNK_FIELDS = {"data", "data_b64", "repeat", "delay_ms", "reset", "silence"}


class ScriptError(ValueError):
    pass


@dataclass
class Chunk:
    data: bytes = b""
    repeat: int = 1
    delay_ms: float = 0
    reset: bool = False
    silence: bool = False


@dataclass
class ScriptedResponse:
    method: str | None = None
    path: str | None = None
    times: int = 1
    delay_ms: float = 0
    reset: bool = False
    silence: bool = False
    status: int = 200
    reason: str | None = None
    headers: list[tuple[str, str]] = field(default_factory=list)
    chunks: list[Chunk] = field(default_factory=list)
    chunked: bool = False
    close: bool = False
    early: bool = False

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def body_length(self) -> int:
        return sum(len(c.data) * c.repeat for c in self.chunks)


def _expect(cond: bool, message: str) -> None:
    if not cond:
        raise ScriptError(message)


def _number(value: JSONValue, what: str) -> float:
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0:
        return value
    raise ScriptError(f"{what} must be a non-negative number, got {value!r}")


def _flag(value: JSONValue, what: str) -> bool:
    if isinstance(value, bool):
        return value
    raise ScriptError(f"{what} must be true or false, got {value!r}")


def _parse_chunk(raw: JSONValue, where: str) -> Chunk:
    if isinstance(raw, str):
        return Chunk(data=raw.encode())
    _expect(isinstance(raw, dict), f"{where} must be a text or an object")
    unknown = sorted(set(raw) - CHUNK_FIELDS)
    _expect(not unknown, f"unknown field `{unknown[0] if unknown else ''}` in {where}; "
            f"expected one of {', '.join(sorted(CHUNK_FIELDS))}")
    chunk = Chunk()
    _expect(not ("data" in raw and "data_b64" in raw), f"{where} has both `data` and `data_b64`")
    if "data" in raw:
        _expect(isinstance(raw["data"], str), f"{where}.data must be a text")
        chunk.data = raw["data"].encode()
    if "data_b64" in raw:
        try:
            chunk.data = base64.b64decode(raw["data_b64"], validate=True)
        except Exception as exc:  # noqa: BLE001 - any decoding failure is a script error
            raise ScriptError(f"{where}.data_b64 is not base64: {exc}") from None
    if "repeat" in raw:
        chunk.repeat = int(_number(raw["repeat"], f"{where}.repeat"))
    chunk.delay_ms = _number(raw.get("delay_ms", 0), f"{where}.delay_ms")
    chunk.reset = _flag(raw.get("reset", False), f"{where}.reset")
    chunk.silence = _flag(raw.get("silence", False), f"{where}.silence")
    _expect(not (chunk.reset and chunk.silence), f"{where} has both `reset` and `silence`")
    return chunk


def parse_response(raw: JSONValue, where: str = "response") -> ScriptedResponse:
    _expect(isinstance(raw, dict), f"{where} must be an object")
    unknown = sorted(set(raw) - RESPONSE_FIELDS)
    _expect(not unknown, f"unknown field `{unknown[0] if unknown else ''}` in {where}; "
            f"expected one of {', '.join(sorted(RESPONSE_FIELDS))}")
    r = ScriptedResponse()
    if "method" in raw:
        _expect(isinstance(raw["method"], str) and raw["method"] != "", f"{where}.method must be a text")
        r.method = raw["method"].upper()
    if "path" in raw:
        _expect(isinstance(raw["path"], str) and raw["path"].startswith("/"),
                f"{where}.path must be a text starting with /")
        r.path = raw["path"]
    r.times = int(_number(raw.get("times", 1), f"{where}.times"))
    r.delay_ms = _number(raw.get("delay_ms", 0), f"{where}.delay_ms")
    r.reset = _flag(raw.get("reset", False), f"{where}.reset")
    r.silence = _flag(raw.get("silence", False), f"{where}.silence")
    status = raw.get("status", 200)
    _expect(isinstance(status, int) and not isinstance(status, bool) and 100 <= status <= 999,
            f"{where}.status must be an integer from 100 to 999, got {status!r}")
    r.status = status
    if "reason" in raw:
        _expect(isinstance(raw["reason"], str), f"{where}.reason must be a text")
        r.reason = raw["reason"]
    headers = raw.get("headers", {})
    if isinstance(headers, dict):
        pairs = list(headers.items())
    else:
        _expect(isinstance(headers, list), f"{where}.headers must be an object or a list of pairs")
        pairs = headers
    for pair in pairs:
        _expect(isinstance(pair, (list, tuple)) and len(pair) == 2
                and all(isinstance(x, str) for x in pair),
                f"{where}.headers entries must be [name, value] texts")
        _expect(not any(c in pair[0] + pair[1] for c in "\r\n"),
                f"{where}.headers must not contain line breaks")
        r.headers.append((pair[0], pair[1]))
    bodies = [k for k in ("body", "json", "chunks") if k in raw]
    _expect(len(bodies) <= 1, f"{where} has more than one of `body`, `json`, `chunks`")
    if "body" in raw:
        _expect(isinstance(raw["body"], str), f"{where}.body must be a text")
        r.chunks = [Chunk(data=raw["body"].encode())]
    elif "json" in raw:
        r.chunks = [Chunk(data=json.dumps(raw["json"]).encode())]
        if r.header("content-type") is None:
            r.headers.append(("Content-Type", "application/json"))
    elif "chunks" in raw:
        _expect(isinstance(raw["chunks"], list), f"{where}.chunks must be a list")
        r.chunks = [_parse_chunk(c, f"{where}.chunks[{i}]") for i, c in enumerate(raw["chunks"])]
        for c in r.chunks[:-1]:
            _expect(not (c.reset or c.silence),
                    f"{where}.chunks: `reset` and `silence` must be in the last chunk")
    r.chunked = _flag(raw.get("chunked", False), f"{where}.chunked")
    r.close = _flag(raw.get("close", False), f"{where}.close")
    r.early = _flag(raw.get("early", False), f"{where}.early")
    return r


def parse_script(raw: JSONValue) -> list[ScriptedResponse]:
    items = raw if isinstance(raw, list) else [raw]
    return [parse_response(item, f"response {i}") for i, item in enumerate(items)]


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: str
    http_version: str
    headers: list[tuple[str, str]]
    body: bytes
    connection: int = 0  # which connection it came on, counted from 1

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self) -> JSONValue:
        return json.loads(self.body)

    def to_json(self) -> dict[str, JSONValue]:
        return {
            "method": self.method,
            "path": self.path,
            "query": self.query,
            "http_version": self.http_version,
            "connection": self.connection,
            "headers": [list(h) for h in self.headers],
            "body": self.body.decode("utf-8", errors="replace"),
            "body_b64": base64.b64encode(self.body).decode(),
        }


class State:
    """Queued responses and recorded requests; shared with test threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._queues: dict[tuple[str, str] | None, deque[ScriptedResponse]] = {}
        self._requests: list[RecordedRequest] = []

    def add(self, responses: list[ScriptedResponse]) -> None:
        with self._lock:
            for r in responses:
                key = None if r.path is None else (r.method or "*", r.path)
                self._queues.setdefault(key, deque()).append(r)

    def take(self, method: str, path: str, early_only: bool = False) -> ScriptedResponse | None:
        with self._lock:
            for key in ((method, path), ("*", path), None):
                queue = self._queues.get(key)
                if not queue:
                    continue
                head = queue[0]
                # A response for a method without a path waits in the default queue.
                if key is None and head.method not in (None, method):
                    continue
                if early_only and not head.early:
                    return None
                if head.times == 1:
                    queue.popleft()
                elif head.times > 1:
                    head.times -= 1
                return head
        return None

    def record(self, request: RecordedRequest) -> None:
        with self._lock:
            self._requests.append(request)

    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def reset(self) -> None:
        with self._lock:
            self._queues.clear()
            self._requests.clear()


class BadRequest(Exception):
    pass


async def _read_head(reader: asyncio.StreamReader) -> bytes | None:
    try:
        return await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as exc:
        if exc.partial.strip():
            raise BadRequest("connection closed inside the request head") from None
        return None
    except asyncio.LimitOverrunError:
        raise BadRequest("request head too large") from None


async def _read_chunked(reader: asyncio.StreamReader) -> bytes:
    body = bytearray()
    while True:
        size_line = await reader.readuntil(b"\r\n")
        size = int(size_line.split(b";")[0].strip(), 16)
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return bytes(body)
        body += await reader.readexactly(size)
        await reader.readexactly(2)


def _abort(writer: asyncio.StreamWriter) -> None:
    """Close with a TCP reset rather than an orderly FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


async def _linger(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Hangs up after an answer given with the request body still coming.

    Closing a socket with unread input makes the kernel send a reset, which
    can reach the client before it has read the answer and destroy it. Like
    real servers do in this case, send our FIN and throw the rest of the
    upload away until the client stops (or for a few seconds at most).
    """
    try:
        await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
        await asyncio.wait_for(_discard_until_eof(reader), LINGER_SECONDS)
    except (ConnectionError, asyncio.TimeoutError):
        pass


async def _discard_until_eof(reader: asyncio.StreamReader) -> None:
    while await reader.read(1 << 16):
        pass


Fallback = Callable[["RecordedRequest"], "ScriptedResponse | None"]


class Server:
    def __init__(self, state: State | None = None, fallback: Fallback | None = None) -> None:
        self.state = state or State()
        self.fallback = fallback
        self._server: asyncio.AbstractServer | None = None
        self._silent: set[asyncio.Future[None]] = set()
        self._connections = 0

    async def start(self, host: str = "127.0.0.1", port: int = 0) -> int:
        self._server = await asyncio.start_server(
            self._serve, host, port, limit=MAX_HEAD_BYTES, backlog=4096)
        bound: int = self._server.sockets[0].getsockname()[1]
        return bound

    async def close(self) -> None:
        for f in self._silent:
            f.cancel()
        if self._server is not None:
            self._server.close()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._connections += 1
        connection = self._connections
        try:
            while await self._one_exchange(reader, writer, connection):
                pass
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        except BadRequest as exc:
            await self._send_plain(writer, 400, str(exc), close=True)
        except asyncio.CancelledError:
            pass
        finally:
            if not writer.transport.is_closing():
                writer.close()

    async def _one_exchange(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                            connection: int) -> bool:
        head = await _read_head(reader)
        if head is None:
            return False
        lines = head.decode("latin-1").split("\r\n")
        try:
            method, target, version = lines[0].split(" ")
        except ValueError:
            raise BadRequest(f"malformed request line {lines[0]!r}") from None
        headers: list[tuple[str, str]] = []
        for line in lines[1:]:
            if not line:
                continue
            name, sep, value = line.partition(":")
            if not sep:
                raise BadRequest(f"malformed header line {line!r}")
            headers.append((name.strip(), value.strip()))
        lookup = {k.lower(): v for k, v in headers}
        if lookup.get("expect", "").lower() == "100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        split = urlsplit(target)
        if not split.path.startswith(CONTROL_PREFIX):
            early = self.state.take(method, split.path or "/", early_only=True)
            if early is not None:
                self.state.record(RecordedRequest(method, split.path or "/", split.query, version, headers,
                                                  b"", connection))
                await self._respond(writer, early, method == "HEAD", reader)
                await _linger(reader, writer)
                return False
        if "chunked" in lookup.get("transfer-encoding", "").lower():
            body = await _read_chunked(reader)
        else:
            body = await reader.readexactly(int(lookup.get("content-length", "0")))
        split = urlsplit(target)
        path, query = split.path or "/", split.query
        keep_alive = lookup.get("connection", "").lower() != "close" and version == "HTTP/1.1"

        if path.startswith(CONTROL_PREFIX):
            return await self._control(writer, method, path, body) and keep_alive
        request = RecordedRequest(method, path, query, version, headers, body, connection)
        self.state.record(request)
        scripted = self.state.take(method, path)
        if scripted is None and self.fallback is not None:
            try:
                scripted = self.fallback(request)
            except Exception as exc:  # noqa: BLE001 - a broken fallback must not hang the client
                await self._send_plain(writer, 400, f"fake server: fallback failed: {exc!r}")
                return keep_alive
        if scripted is None:
            await self._send_plain(writer, 404, f"fake server: no scripted response for {method} {path}")
            return keep_alive
        return await self._respond(writer, scripted, method == "HEAD", reader) and keep_alive

    async def _control(self, writer: asyncio.StreamWriter, method: str, path: str,
                       body: bytes) -> bool:
        name = path[len(CONTROL_PREFIX):]
        if (method, name) == ("POST", "script"):
            try:
                responses = parse_script(json.loads(body or b"null"))
            except json.JSONDecodeError as exc:
                await self._send_plain(writer, 400, f"script is not JSON: {exc}")
                return True
            except ScriptError as exc:
                await self._send_plain(writer, 400, str(exc))
                return True
            self.state.add(responses)
            await self._send_json(writer, {"queued": len(responses)})
        elif (method, name) == ("GET", "requests"):
            await self._send_json(writer, [r.to_json() for r in self.state.requests()])
        elif (method, name) == ("POST", "reset"):
            self.state.reset()
            await self._send_json(writer, {"reset": True})
        else:
            await self._send_plain(writer, 404, f"fake server: no control endpoint {method} {path}")
        return True

    async def _send_plain(self, writer: asyncio.StreamWriter, status: int, text: str,
                          close: bool = False) -> None:
        await self._respond(writer, ScriptedResponse(
            status=status, headers=[("Content-Type", "text/plain; charset=utf-8")],
            chunks=[Chunk(data=text.encode())], close=close), head_only=False)

    async def _send_json(self, writer: asyncio.StreamWriter, value: JSONValue) -> None:
        await self._respond(writer, ScriptedResponse(
            headers=[("Content-Type", "application/json")],
            chunks=[Chunk(data=json.dumps(value).encode())]), head_only=False)

    async def _keep_silent(self, reader: asyncio.StreamReader | None) -> None:
        """Sends nothing more until the client hangs up (or the server stops)."""
        waiter = asyncio.ensure_future(self._until_eof(reader))
        self._silent.add(waiter)
        try:
            await waiter
        except asyncio.CancelledError:
            pass
        finally:
            self._silent.discard(waiter)

    @staticmethod
    async def _until_eof(reader: asyncio.StreamReader | None) -> None:
        if reader is None:
            await asyncio.get_running_loop().create_future()
            return
        while await reader.read(65536):
            pass

    async def _respond(self, writer: asyncio.StreamWriter, r: ScriptedResponse,
                       head_only: bool, reader: asyncio.StreamReader | None = None) -> bool:
        """Writes one response; returns whether the connection may be reused."""
        if r.delay_ms:
            await asyncio.sleep(r.delay_ms / 1000)
        if r.reset:
            _abort(writer)
            return False
        if r.silence:
            await self._keep_silent(reader)
            return False
        try:
            reason = r.reason if r.reason is not None else http.HTTPStatus(r.status).phrase
        except ValueError:
            reason = "Unknown"
        head = [f"HTTP/1.1 {r.status} {reason}"]
        head += [f"{k}: {v}" for k, v in r.headers]
        if r.chunked:
            head.append("Transfer-Encoding: chunked")
        elif r.header("content-length") is None:
            head.append(f"Content-Length: {r.body_length()}")
        if r.close:
            head.append("Connection: close")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        if head_only:
            await writer.drain()
            return not r.close
        for chunk in r.chunks:
            if chunk.delay_ms:
                await writer.drain()
                await asyncio.sleep(chunk.delay_ms / 1000)
            for _ in range(chunk.repeat if chunk.data else 0):
                if r.chunked:
                    writer.write(b"%x\r\n" % len(chunk.data) + chunk.data + b"\r\n")
                else:
                    writer.write(chunk.data)
                await writer.drain()
            if chunk.reset:
                await writer.drain()
                _abort(writer)
                return False
            if chunk.silence:
                await writer.drain()
                await self._keep_silent(reader)
                return False
        if r.chunked:
            writer.write(b"0\r\n\r\n")
        await writer.drain()
        return not r.close


class FakeServer:
    """The server on a background thread, for tests written in Python.

        with FakeServer() as server:
            server.script({"path": "/v1/models", "json": {"data": []}})
            ... use server.url ...
            assert server.requests()[0].header("authorization") == "Bearer k"
    """

    def __init__(self, fallback: Fallback | None = None) -> None:
        self.state = State()
        self.fallback = fallback
        self.port = 0
        self._loop: asyncio.AbstractEventLoop | None = None
        self._server: Server | None = None
        self._thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> FakeServer:
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            self._server = Server(self.state, self.fallback)
            try:
                self.port = loop.run_until_complete(self._server.start())
            except BaseException as exc:  # noqa: BLE001 - reported to start()
                failure.append(exc)
                ready.set()
                return
            ready.set()
            loop.run_forever()
            loop.run_until_complete(self._server.close())
            # Connections the client still holds open end here, before the
            # loop closes under them.
            pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(asyncio.wait(pending))
            loop.close()

        self._thread = threading.Thread(target=run, name="fake-server", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        if self._loop is not None and self._thread is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=5)
            self._loop = None

    def __enter__(self) -> FakeServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def script(self, *responses: dict[str, JSONValue]) -> None:
        """Queues responses; raises ScriptError on a malformed one."""
        self.state.add([parse_response(r, f"response {i}") for i, r in enumerate(responses)])

    def requests(self) -> list[RecordedRequest]:
        return self.state.requests()

    def reset(self) -> None:
        self.state.reset()


async def _main(port: int, exit_on_stdin_eof: bool) -> None:
    server = Server()
    bound = await server.start(port=port)
    print(bound, flush=True)
    stop = asyncio.Event()
    if exit_on_stdin_eof:
        loop = asyncio.get_running_loop()

        def watch_stdin() -> None:
            sys.stdin.buffer.read()
            loop.call_soon_threadsafe(stop.set)

        threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        await stop.wait()
    finally:
        await server.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the parent went away)")
    args = parser.parse_args()
    try:
        asyncio.run(_main(args.port, args.exit_on_stdin_eof))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
