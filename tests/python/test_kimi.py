"""The "kimi" provider end to end: Python -> _native -> a Kimi-like Chat
Completions server and the Kimi OAuth host, both played by the fake server."""

import json
import os
import stat
import time

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError

MODEL = "kimi::kimi-for-coding"


def sse_answer(text, usage=None):
    """A scripted Chat Completions stream answering `text` in two deltas."""
    chunks = [
        {"choices": [{"delta": {"role": "assistant", "reasoning_content": "thinking"}}]},
        {"choices": [{"delta": {"content": text[: len(text) // 2]}}]},
        {"choices": [{"delta": {"content": text[len(text) // 2:]}, "finish_reason": "stop"}]},
    ]
    if usage is not None:
        chunks.append({"choices": [], "usage": usage})
    return {
        "method": "POST",
        "path": "/coding/v1/chat/completions",
        "headers": {"Content-Type": "text/event-stream"},
        "chunked": True,
        "chunks": [": keep-alive\n\n"] + [f"data: {json.dumps(c)}\n\n" for c in chunks] + ["data: [DONE]\n\n"],
    }


@pytest.fixture
def kimi(isolated_home, monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("KIMI_CODE_BASE_URL", server.url + "/coding/v1/")
        monkeypatch.setenv("KIMI_CODE_OAUTH_HOST", server.url)
        yield server


def kimi_home(home):
    return home / ".kimi-code"


def write_credentials(home, expires_at, access="old-access", refresh="old-refresh"):
    path = kimi_home(home) / "credentials" / "kimi-code.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({
        "access_token": access, "refresh_token": refresh, "expires_at": expires_at,
        "scope": "kimi-code", "token_type": "Bearer", "expires_in": 900, "user_id": "u-42",
    }))
    return path


def chat_requests(server):
    return [r for r in server.requests() if r.path == "/coding/v1/chat/completions"]


@pytest.mark.asyncio
async def test_oauth_refresh_then_validation_round(make_envelope, kimi, isolated_home):
    path = write_credentials(isolated_home, expires_at=int(time.time()) + 10)  # inside the 60 s margin
    (kimi_home(isolated_home) / "device_id").write_text("dev-123\n")
    kimi.script(
        {"method": "POST", "path": "/api/oauth/token",
         "json": {"access_token": "new-access", "refresh_token": "new-refresh", "expires_in": 3600}},
        sse_answer('{"name": "Alice"}', {"prompt_tokens": 40, "completion_tokens": 8}),
        sse_answer('{"name": "Alice", "age": 30}',
                   {"prompt_tokens": 90, "completion_tokens": 12,
                    "prompt_tokens_details": {"cached_tokens": 40},
                    "completion_tokens_details": {"reasoning_tokens": 2}}),
    )
    raw = await NativeClient().infer(make_envelope(model=MODEL, reasoning_effort="high"))
    assert json.loads(raw) == {
        "model": MODEL,
        "reasoning_effort": "high",
        "service_tier": None,
        "output": {"age": 30, "name": "Alice"},
        "usage": {"input_tokens": 90, "output_tokens": 18, "thought_tokens": 2,
                  "cached_read_tokens": 40, "cached_write_tokens": 0},
    }

    refresh = [r for r in kimi.requests() if r.path == "/api/oauth/token"]
    assert len(refresh) == 1, "the second call finds the refreshed token in the file"
    assert refresh[0].body == (b"client_id=17e5f671-d194-4dfb-9706-5516cb48c098"
                               b"&grant_type=refresh_token&refresh_token=old-refresh")
    stored = json.loads(path.read_text())
    assert stored["access_token"] == "new-access"
    assert stored["refresh_token"] == "new-refresh"
    assert stored["user_id"] == "u-42"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    first, second = chat_requests(kimi)
    for r in (first, second):
        assert r.header("authorization") == "Bearer new-access"
        assert r.header("x-msh-platform") == "kimi_code_cli"
        assert r.header("x-msh-version") == "0.28.4"
        assert r.header("x-msh-device-id") == "dev-123"
        assert r.header("user-agent") == "torvel/0.28.4"
    body = first.json()
    assert list(body)[:4] == ["model", "messages", "stream", "stream_options"]
    assert body["model"] == "kimi-for-coding"
    assert body["thinking"] == {"type": "enabled", "effort": "high"}
    assert body["response_format"]["type"] == "json_schema"
    assert body["response_format"]["json_schema"]["strict"] is True
    # Kimi has no native structured output, so the schema also travels as a message.
    assert [m["role"] for m in body["messages"]] == ["system", "user", "user"]
    assert "tools" not in body
    retry = second.json()["messages"]
    assert [m["role"] for m in retry] == ["system", "user", "user", "assistant", "user"]
    assert retry[3]["content"] == '{"name": "Alice"}'
    assert "age" in retry[4]["content"]


@pytest.mark.asyncio
async def test_api_key_wins_and_is_trimmed(make_envelope, kimi, isolated_home, monkeypatch):
    monkeypatch.setenv("KIMI_API_KEY", "  sk-kimi  ")
    monkeypatch.setenv("KIMI_CODE_CUSTOM_HEADERS", "X-Team: blue\r\nno colon here\nUser-Agent: custom/1")
    write_credentials(isolated_home, expires_at=0)  # stale, but never consulted
    kimi.script(sse_answer('{"name": "Bob", "age": 7}'))
    result = json.loads(await NativeClient().infer(make_envelope(model=MODEL)))
    assert result["output"] == {"age": 7, "name": "Bob"}
    assert result["usage"]["input_tokens"] == 0
    (request,) = kimi.requests()
    assert request.header("authorization") == "Bearer sk-kimi"
    assert request.header("x-team") == "blue"
    assert request.header("user-agent") == "custom/1"
    assert "thinking" not in request.json()


@pytest.mark.asyncio
async def test_failures_reach_python_with_their_kind(make_envelope, kimi, isolated_home, monkeypatch):
    client = NativeClient()
    with pytest.raises(NativeError) as err:
        await client.infer(make_envelope(model=MODEL))
    assert err.value.args == ("Authentication", "kimi credentials are not configured")

    path = write_credentials(isolated_home, expires_at=0)
    before = path.read_text()
    kimi.script({"method": "POST", "path": "/api/oauth/token", "status": 401, "body": "revoked"})
    with pytest.raises(NativeError) as err:
        await NativeClient().infer(make_envelope(model=MODEL))
    kind, message = err.value.args
    assert "Kimi OAuth refresh was rejected (HTTP 401 Unauthorized); run `kimi login`" in message
    assert path.read_text() == before


@pytest.mark.asyncio
async def test_stream_without_done_is_retried(make_envelope, kimi, monkeypatch):
    monkeypatch.setenv("KIMI_API_KEY", "k")
    cut = sse_answer('{"name": "Eve", "age": 1}')
    cut["chunks"] = cut["chunks"][:-1]  # no [DONE]
    kimi.script(cut, sse_answer('{"name": "Eve", "age": 2}'))
    result = json.loads(await NativeClient().infer(make_envelope(model=MODEL)))
    assert result["output"] == {"age": 2, "name": "Eve"}
    assert len(chat_requests(kimi)) == 2
