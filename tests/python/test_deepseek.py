"""The "deepseek" provider end to end: Python -> _native -> DeepSeek's
Responses endpoint, played by the fake server."""

import json
import time

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError


def sse_answer(text, usage, response_id="resp_1"):
    """A scripted Responses stream answering `text` in two deltas."""
    events = [
        {"type": "response.created", "response": {"id": response_id}},
        {"type": "response.output_text.delta", "delta": text[: len(text) // 2]},
        {"type": "response.output_text.delta", "delta": text[len(text) // 2:]},
        {"type": "response.completed", "response": {"id": response_id, "usage": usage}},
    ]
    return {
        "method": "POST",
        "path": "/responses",
        "headers": {"Content-Type": "text/event-stream"},
        "chunked": True,
        "chunks": [": keep-alive\n\n"] + [f"data: {json.dumps(e)}\n\n" for e in events],
    }


@pytest.fixture
def deepseek(isolated_home, monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url + "/")
        yield server


def bodies(server):
    return [json.loads(r.body) for r in server.requests() if r.path == "/responses"]


@pytest.mark.asyncio
async def test_structured_answer_with_a_validation_round(make_envelope, deepseek, monkeypatch):
    monkeypatch.setenv("DEEPSEEK_API_KEY", " sk-env ")
    deepseek.script(
        sse_answer('{"name": "Alice"}', {"input_tokens": 40, "output_tokens": 8}),
        sse_answer('{"name": "Alice", "age": 30}',
                   {"input_tokens": 90, "output_tokens": 12, "input_tokens_details": {"cached_tokens": 40},
                    "output_tokens_details": {"reasoning_tokens": 2}}),
    )
    raw = await NativeClient().infer(make_envelope(reasoning_effort="Minimal", service_tier="flex"))
    result = json.loads(raw)
    assert result == {
        "model": "deepseek::deepseek-chat",
        "reasoning_effort": "Minimal",
        "service_tier": "flex",
        "output": {"age": 30, "name": "Alice"},
        "usage": {"input_tokens": 90, "output_tokens": 18, "thought_tokens": 2,
                  "cached_read_tokens": 40, "cached_write_tokens": 0},
    }

    first, second = bodies(deepseek)
    request = deepseek.requests()[0]
    assert request.header("authorization") == "Bearer sk-env"
    assert request.header("accept") == "text/event-stream"
    # Native structured output: the schema travels as the text format, not as a message.
    assert first["text"]["format"]["type"] == "json_schema"
    assert first["text"]["format"]["name"] == "person"
    assert first["reasoning"] == {"effort": "low"}
    assert first["store"] is False and "service_tier" not in first
    assert first["instructions"] == "You extract data."
    assert [item["role"] for item in first["input"]] == ["user"]
    # The invalid answer goes back with the validation errors.
    assert [item["role"] for item in second["input"]] == ["user", "assistant", "user"]
    assert second["input"][1]["content"] == [{"type": "output_text", "text": '{"name": "Alice"}'}]
    feedback = second["input"][2]["content"][0]["text"]
    assert feedback.startswith("Your previous response failed JSON Schema validation:")
    assert "age" in feedback


@pytest.mark.asyncio
async def test_service_unavailable_is_retried_by_tier(make_envelope, deepseek, isolated_home):
    store = isolated_home / ".config" / "ostrel" / "secrets.json"
    store.parent.mkdir(parents=True)
    store.write_text(json.dumps({"deepseek": {"api_key": "sk-store"}}))
    # The send loop tries four times, then the inference loop retries the
    # GatewayTransient failure after its own backoff.
    deepseek.script(
        {"method": "POST", "path": "/responses", "status": 503, "body": "overloaded", "times": 4},
        sse_answer('{"name": "Bo", "age": 4}', {"input_tokens": 5, "output_tokens": 5}),
    )
    started = time.monotonic()
    result = json.loads(await NativeClient().infer(make_envelope()))
    assert result["output"] == {"age": 4, "name": "Bo"}
    requests = deepseek.requests()
    assert len(requests) == 5
    assert all(r.header("authorization") == "Bearer sk-store" for r in requests)
    # 0.2 + 0.4 + 0.8 s inside the send loop, then about 1 s before the second call.
    assert time.monotonic() - started > 2.0


@pytest.mark.asyncio
async def test_failures_reach_python_with_their_kind(make_envelope, deepseek, monkeypatch):
    client = NativeClient()
    with pytest.raises(NativeError) as info:
        await client.infer(make_envelope())
    assert info.value.args == ("Authentication", "deepseek credentials are not configured")

    monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-env")
    deepseek.script(
        {"method": "POST", "path": "/responses", "status": 401, "body": "secret detail"},
        {"method": "POST", "path": "/responses", "headers": {"Content-Type": "text/event-stream"}, "chunked": True,
         "chunks": ['data: {"type":"response.output_text.delta","delta":"{\\"name\\""}\n\n',
                    'data: {"type":"response.incomplete","response":{"incomplete_details":'
                    '{"reason":"max_output_tokens"}}}\n\n']},
    )
    with pytest.raises(NativeError) as info:
        await client.infer(make_envelope(validation_retries=0))
    kind, message = info.value.args
    assert "DeepSeek Responses API failed (HTTP 401 Unauthorized)" in message
    assert "secret detail" not in message and "sk-env" not in message
    with pytest.raises(NativeError) as info:
        await client.infer(make_envelope(validation_retries=0))
    assert "DeepSeek Responses output was incomplete; structured output cannot be accepted" in info.value.args[1]
