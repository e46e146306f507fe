"""The "meta" provider end to end: Python -> _native -> Meta's key-minting
endpoint and Responses API, both played by the fake server, with the access
token taken from the "muse" tool's auth file."""

import asyncio
import json

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError

MINT = "/muse-code/key"
RESPONSES = "/v1/responses"


def mint(key, delay_ms=0):
    return {"method": "POST", "path": MINT, "json": {"api_key": key, "expires_in": 3600}, "delay_ms": delay_ms}


def sse_answer(text, usage):
    events = [
        {"type": "response.created", "response": {"id": "resp_1"}},
        {"type": "response.output_text.delta", "delta": text[: len(text) // 2]},
        {"type": "response.output_text.delta", "delta": text[len(text) // 2:]},
        {"type": "response.completed", "response": {"id": "resp_1", "usage": usage}},
    ]
    return {"method": "POST", "path": RESPONSES, "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


ALICE = '{"name": "Alice", "age": 30}'
USAGE = {"input_tokens": 50, "output_tokens": 9}


@pytest.fixture
def meta(isolated_home, monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("TORVEL_META_API_BASE_URL", server.url + "/v1")
        monkeypatch.setenv("VUV_MINT_BASE_URL", f" {server.url}/ ")
        yield server


def write_auth(home, token):
    path = home / ".config" / "muse" / "auth.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"providers": {"meta": {"access_token": token, "refresh_token": "r"}},
                                "providers_order": ["meta"]}))
    return path


def requests_to(server, path):
    return [r for r in server.requests() if r.path == path]


@pytest.mark.asyncio
async def test_minted_key_is_cached_per_access_token(make_envelope, meta, isolated_home):
    auth = write_auth(isolated_home, " tok-1 ")
    before = (auth.read_bytes(), auth.stat().st_mtime_ns)
    meta.script(mint("mk-1", delay_ms=200), *[sse_answer(ALICE, USAGE)] * 3)
    client = NativeClient()
    envelope = make_envelope(model="meta::muse-spark-1", service_tier="flex")

    # Two calls at once wait for one mint; a third reuses the cached key.
    results = await asyncio.gather(client.infer(envelope), client.infer(envelope))
    results.append(await client.infer(envelope))
    for raw in results:
        assert json.loads(raw) == {
            "model": "meta::muse-spark-1", "reasoning_effort": None, "service_tier": "flex",
            "output": {"age": 30, "name": "Alice"},
            "usage": {"input_tokens": 50, "output_tokens": 9, "thought_tokens": 0,
                      "cached_read_tokens": 0, "cached_write_tokens": 0},
        }
    (minted,) = requests_to(meta, MINT)
    assert minted.header("authorization") == "Bearer tok-1"
    assert minted.json() == {"onboard": False}
    sent = requests_to(meta, RESPONSES)
    assert [r.header("authorization") for r in sent] == ["Bearer mk-1"] * 3
    body = sent[0].json()
    # No native structured output: the schema is also asked for in a last user message.
    assert "service_tier" not in body and body["store"] is False
    assert body["input"][-1]["content"][0]["text"].startswith("Return only JSON matching this JSON Schema:")

    assert (auth.read_bytes(), auth.stat().st_mtime_ns) == before, "the auth file is never written"

    # The muse tool logs in again: the next call mints with the new token.
    write_auth(isolated_home, "tok-2")
    before = (auth.read_bytes(), auth.stat().st_mtime_ns)
    meta.script(mint("mk-2"), sse_answer(ALICE, USAGE))
    await client.infer(envelope)
    assert [r.header("authorization") for r in requests_to(meta, MINT)] == ["Bearer tok-1", "Bearer tok-2"]
    assert requests_to(meta, RESPONSES)[-1].header("authorization") == "Bearer mk-2"
    assert (auth.read_bytes(), auth.stat().st_mtime_ns) == before


@pytest.mark.asyncio
async def test_rejected_key_is_renewed_once(make_envelope, meta, isolated_home):
    write_auth(isolated_home, "tok-1")
    meta.script(
        mint("mk-1"),
        {"method": "POST", "path": RESPONSES, "status": 401, "body": "key expired"},
        mint("mk-2"),
        sse_answer(ALICE, USAGE),
    )
    client = NativeClient()
    result = json.loads(await client.infer(make_envelope(model="meta::muse-spark-1")))
    assert result["output"] == {"age": 30, "name": "Alice"}
    assert [r.header("authorization") for r in requests_to(meta, RESPONSES)] == ["Bearer mk-1", "Bearer mk-2"]

    meta.script(
        {"method": "POST", "path": RESPONSES, "status": 401, "body": "still no"},
        mint("mk-3"),
        {"method": "POST", "path": RESPONSES, "status": 401, "body": "still no"},
    )
    with pytest.raises(NativeError) as info:
        await client.infer(make_envelope(model="meta::muse-spark-1"))
    kind, message = info.value.args
    assert kind == "Authentication"
    assert "Meta Responses API failed (HTTP 401 Unauthorized)" in message
    assert "mk-" not in message and "tok-" not in message
    assert len(requests_to(meta, MINT)) == 3
    assert len(requests_to(meta, RESPONSES)) == 4


@pytest.mark.asyncio
@pytest.mark.parametrize("content, expected", [
    (None, "meta credentials are not configured"),
    ('{"providers": {"meta": {}}}', "meta credentials are not configured"),
    ('{"providers": {"meta": {"access_token": "   "}}}', "meta credentials are not configured"),
    ("   \n", "parsing Meta auth file"),
    ("<html>", "parsing Meta auth file"),
    (" " * (1024 * 1024 + 1), "Meta auth file is too large"),
])
async def test_auth_file_problems(make_envelope, meta, isolated_home, content, expected):
    if content is not None:
        path = isolated_home / ".config" / "muse" / "auth.json"
        path.parent.mkdir(parents=True)
        path.write_text(content)
    with pytest.raises(NativeError) as info:
        await NativeClient().infer(make_envelope(model="meta::muse-spark-1"))
    kind, message = info.value.args
    assert kind == "Authentication"
    assert message.startswith(expected)
    assert meta.requests() == []


@pytest.mark.asyncio
async def test_cancelling_while_minting_ends_the_call(make_envelope, meta, isolated_home):
    write_auth(isolated_home, "tok-1")
    meta.script({"method": "POST", "path": MINT, "silence": True})
    client = NativeClient()
    future = client.infer(make_envelope(model="meta::muse-spark-1"))
    await asyncio.sleep(0.3)
    assert len(requests_to(meta, MINT)) == 1
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    # The key lock was given back: the next call mints and answers.
    meta.script(mint("mk-1"), sse_answer(ALICE, USAGE))
    result = json.loads(await asyncio.wait_for(client.infer(make_envelope(model="meta::muse-spark-1")), 10))
    assert result["output"] == {"age": 30, "name": "Alice"}
