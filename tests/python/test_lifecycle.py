"""Deadlines, cancellation, close() and interpreter exit with calls that are
really in flight: the fake provider holds its answers back."""

import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError

SILENT = {"method": "POST", "path": "/responses", "silence": True, "times": 0}


def answer(text, delay_ms=0):
    events = [
        {"type": "response.output_text.delta", "delta": text},
        {"type": "response.completed", "response": {"usage": {"input_tokens": 3, "output_tokens": 2}}},
    ]
    return {"method": "POST", "path": "/responses", "delay_ms": delay_ms,
            "headers": {"Content-Type": "text/event-stream"}, "chunked": True,
            "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


@pytest.fixture
def provider(isolated_home, monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url)
        monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-test")
        yield server


async def failure(future):
    with pytest.raises(NativeError) as info:
        await future
    return info.value.args


@pytest.mark.asyncio
async def test_deadline_ends_a_silent_call(make_envelope, provider):
    provider.script(SILENT)
    began = time.monotonic()
    args = await failure(NativeClient().infer(make_envelope(timeout=0.5, idle_timeout=60, stall_timeout=60)))
    assert args == ("Timeout", "inference deadline exceeded")
    assert 0.4 < time.monotonic() - began < 5


@pytest.mark.asyncio
async def test_close_ends_calls_in_flight(make_envelope, provider):
    provider.script(SILENT)
    client = NativeClient()
    futures = [client.infer(make_envelope()) for _ in range(5)]
    await asyncio.sleep(0.3)
    began = time.monotonic()
    client.close()
    for f in futures:
        assert await failure(f) == ("Cancelled", "client closed")
    assert time.monotonic() - began < 2


@pytest.mark.asyncio
async def test_cancelling_the_awaiting_task_stops_the_call(make_envelope, provider):
    provider.script(SILENT)
    client = NativeClient()
    future = client.infer(make_envelope())
    task = asyncio.ensure_future(future)
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert future.cancelled()
    # The client is unharmed: the next call goes through.
    provider.reset()
    provider.script(answer('{"name": "Bo", "age": 4}'))
    result = json.loads(await client.infer(make_envelope()))
    assert result["output"] == {"age": 4, "name": "Bo"}


@pytest.mark.asyncio
async def test_dropping_the_client_does_not_cancel_its_calls(make_envelope, provider):
    provider.script(answer('{"name": "Al", "age": 1}', delay_ms=300))
    client = NativeClient()
    future = client.infer(make_envelope())
    del client
    gc.collect()
    assert json.loads(await future)["output"] == {"age": 1, "name": "Al"}


def test_exit_with_network_calls_in_flight(provider, tmp_path):
    provider.script(SILENT)
    script = textwrap.dedent(
        """
        import asyncio, json, sys
        from torvel_client._native import NativeClient
        env = sys.argv[1]
        async def main():
            client = NativeClient()
            global pending
            pending = [client.infer(env) for _ in range(50)]
            await asyncio.sleep(0.5)
        asyncio.run(main())
        print("exiting", flush=True)
        """
    )
    env = json.dumps({"model": "deepseek::m", "request": {"messages": [{"role": "user", "content": "x"}],
                      "schema_name": "s", "schema": {"type": "object"}}, "timeout": 60, "idle_timeout": 60,
                      "stall_timeout": 60, "validation_retries": 0})
    done = subprocess.run([sys.executable, "-c", script, env], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "exiting"
    assert done.stderr == ""
