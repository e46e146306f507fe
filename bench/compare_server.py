#!/usr/bin/env python3
"""Loopback stream server for bench/compare: a bare asyncio HTTP/1.1
keep-alive server that answers every POST with a streamed structured answer.

    python bench/compare_server.py      # prints its port, then serves

The request path picks the answer; the body is read and ignored:
    /chat/N/...       ends in /chat/completions: Chat Completions chunks
    /responses/N/...  ends in /responses: Responses API events
N is the number of deltas the answer is cut into; the answer text is the
same for every N, so a difference in cost between two N is per chunk.
    /hold/...         headers and one role chunk, then nothing until the
                      client goes away (streams held open)
Control (not counted as traffic):
    GET /__stats      {"connections": accepted, "requests": answered,
                       "held": streams held open right now}
    POST /__reset     zero the counters

Answers are chunked (Transfer-Encoding), as streaming endpoints send them;
COMPARE_FRAMING=length sends a Content-Length instead. Bodies are built
once per (kind, N) and written in one go, so the server stays cheap next to
the clients it measures (it runs in its own process).
"""

from __future__ import annotations

import asyncio
import json
import os
import resource
import sys

# The answer every driver must get back, whatever N is.
ANSWER = {
    "name": "Alice Example",
    "age": 30,
    "city": "Lisbon",
    "tags": ["engineer", "climber", "reader"],
    "notes": " ".join(f"note {i} about the person" for i in range(80)),
}
ANSWER_TEXT = json.dumps(ANSWER)
FRAMING = os.environ.get("COMPARE_FRAMING", "chunked")
USAGE_CHAT = {"prompt_tokens": 40, "completion_tokens": 600, "total_tokens": 640}
USAGE_RESPONSES = {"input_tokens": 40, "output_tokens": 600, "total_tokens": 640}


def pieces(text: str, n: int) -> list[str]:
    n = max(1, min(n, len(text)))
    step, extra = divmod(len(text), n)
    out, pos = [], 0
    for i in range(n):
        size = step + (1 if i < extra else 0)
        out.append(text[pos:pos + size])
        pos += size
    return out


def chat_chunk(delta: dict, finish=None, choices=True, usage=None) -> bytes:
    c = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
         "model": "kimi-for-coding",
         "choices": [{"index": 0, "delta": delta, "finish_reason": finish}] if choices else []}
    if usage is not None:
        c["usage"] = usage
    return b"data: " + json.dumps(c, separators=(",", ":")).encode() + b"\n\n"


def chat_body(n: int) -> bytes:
    parts = [chat_chunk({"role": "assistant", "content": ""})]
    texts = pieces(ANSWER_TEXT, n)
    for i, t in enumerate(texts):
        parts.append(chat_chunk({"content": t}, "stop" if i == len(texts) - 1 else None))
    parts.append(chat_chunk({}, choices=False, usage=USAGE_CHAT))
    parts.append(b"data: [DONE]\n\n")
    return b"".join(parts)


def responses_body(n: int) -> bytes:
    response = {"id": "resp_bench", "object": "response", "created_at": 1700000000, "model": "deepseek-chat",
                "status": "in_progress", "output": []}
    events = [{"type": "response.created", "sequence_number": 0, "response": response}]
    for i, t in enumerate(pieces(ANSWER_TEXT, n)):
        events.append({"type": "response.output_text.delta", "sequence_number": i + 1, "item_id": "msg_bench",
                       "output_index": 0, "content_index": 0, "delta": t})
    done = dict(response, status="completed", usage=USAGE_RESPONSES)
    events.append({"type": "response.completed", "sequence_number": len(events), "response": done})
    return b"".join(b"event: " + e["type"].encode() + b"\ndata: " + json.dumps(e, separators=(",", ":")).encode()
                    + b"\n\n" for e in events)


def head(length: int | None) -> bytes:
    h = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    if length is None:
        return h + b"Transfer-Encoding: chunked\r\n\r\n"
    return h + b"Content-Length: " + str(length).encode() + b"\r\n\r\n"


def chunked(data: bytes) -> bytes:
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


class Stats:
    connections = 0
    requests = 0
    held = 0


_cache: dict[tuple[str, int], bytes] = {}


def response_for(path: str) -> bytes | None:
    parts = path.split("/")
    # ["", kind, N, ...]
    if len(parts) < 3 or parts[1] not in ("chat", "responses"):
        return None
    kind = parts[1]
    try:
        n = int(parts[2])
    except ValueError:
        return None
    key = (kind, n)
    cached = _cache.get(key)
    if cached is None:
        body = chat_body(n) if kind == "chat" else responses_body(n)
        # Chunked like a real streaming endpoint (one HTTP chunk per SSE event
        # would only cost the server; the clients' SSE parsing is what counts),
        # or with a Content-Length when COMPARE_FRAMING=length.
        if FRAMING == "length":
            cached = head(len(body)) + body
        else:
            cached = head(None) + chunked(body) + b"0\r\n\r\n"
        _cache[key] = cached
    return cached


HELD_HEAD = head(None) + chunked(chat_chunk({"role": "assistant", "content": ""}))
HELD_RESPONSES_HEAD = head(None) + chunked(
    b"event: response.created\ndata: " + json.dumps(
        {"type": "response.created", "sequence_number": 0,
         "response": {"id": "resp_bench", "object": "response", "created_at": 1700000000,
                      "model": "deepseek-chat", "status": "in_progress", "output": []}}).encode() + b"\n\n")


class Conn(asyncio.Protocol):
    def __init__(self) -> None:
        self.buf = bytearray()
        self.transport = None
        self.control = False
        self.holding = False

    def connection_made(self, transport) -> None:
        self.transport = transport
        Stats.connections += 1

    def connection_lost(self, exc) -> None:
        if self.holding:
            Stats.held -= 1
            self.holding = False

    def data_received(self, data: bytes) -> None:
        if self.holding:
            return
        self.buf += data
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            lines = bytes(self.buf[:end]).split(b"\r\n")
            method, path, _ = lines[0].decode("latin-1").split(" ", 2)
            length = 0
            chunked_body = False
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value)
                elif name == b"transfer-encoding" and b"chunked" in value.lower():
                    chunked_body = True
            if chunked_body:
                # Only the clients under test send here and none chunk a JSON body.
                self.transport.write(b"HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                self.transport.close()
                return
            if len(self.buf) < end + 4 + length:
                return
            del self.buf[:end + 4 + length]
            self.answer(method, path)
            if self.holding:
                return

    def answer(self, method: str, path: str) -> None:
        if path.startswith("/__"):
            if not self.control:
                self.control = True
                Stats.connections -= 1
            if path == "/__reset":
                Stats.connections = 0
                Stats.requests = 0
                body = b"{}"
            else:
                body = json.dumps({"connections": Stats.connections, "requests": Stats.requests,
                                   "held": Stats.held}).encode()
            self.transport.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + str(len(body)).encode() + b"\r\n\r\n" + body)
            return
        Stats.requests += 1
        if path.startswith("/hold/"):
            self.holding = True
            Stats.held += 1
            self.transport.write(HELD_RESPONSES_HEAD if path.endswith("/responses") else HELD_HEAD)
            return
        data = response_for(path)
        if data is None:
            msg = f"no stream for {method} {path}".encode()
            self.transport.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: " + str(len(msg)).encode()
                                 + b"\r\n\r\n" + msg)
            return
        self.transport.write(data)


async def main() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Conn, "127.0.0.1", 0, backlog=8192)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
