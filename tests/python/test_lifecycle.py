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


@pytest.mark.asyncio
@pytest.mark.parametrize("warm", [False, True], ids=["backend not built yet", "backend already cached"])
async def test_a_closed_client_puts_nothing_on_the_wire(make_envelope, provider, warm):
    ok = answer('{"name": "Al", "age": 1}')
    ok["times"] = 0
    provider.script(ok)
    client = NativeClient()
    if warm:
        await client.infer(make_envelope())
        provider.reset()
        provider.script(ok)
    client.close()
    results = await asyncio.gather(*(client.infer(make_envelope()) for _ in range(40)), return_exceptions=True)
    assert all(isinstance(r, NativeError) and r.args == ("Cancelled", "client closed") for r in results)
    # Anything a call had started would have reached the server by now.
    await asyncio.sleep(0.3)
    assert provider.requests() == []


def kimi_answer(text):
    chunks = [{"choices": [{"delta": {"content": text}, "finish_reason": "stop"}]}]
    return {"method": "POST", "path": "/coding/v1/chat/completions", "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(c)}\n\n" for c in chunks] + ["data: [DONE]\n\n"]}


def test_a_fifo_at_a_credential_path_ends_calls_by_their_deadline_and_spares_later_ones(isolated_home, tmp_path):
    # A FIFO's reader waits for a writer that never comes. Without the read
    # hardening of the credential modules these calls end by Timeout (their
    # threads stay stuck in open()); with it they end at once, refused as
    # credentials. Either way every call ends and later calls work.
    kimi_home = tmp_path / "kimi"
    (kimi_home / "credentials").mkdir(parents=True)
    os.mkfifo(kimi_home / "credentials" / "kimi-code.json")
    ostrel = tmp_path / "ostrel"
    ostrel.mkdir()
    os.mkfifo(ostrel / "secrets.json")
    script = textwrap.dedent(
        """
        import asyncio, json, os, time
        from torvel_client._native import NativeClient, NativeError

        def envelope(model, timeout):
            return json.dumps({"model": model, "request": {"messages": [{"role": "user", "content": "x"}],
                               "schema_name": "s", "schema": {"type": "object"}}, "timeout": timeout,
                               "idle_timeout": 30, "stall_timeout": 30, "validation_retries": 0})

        async def outcome(future):
            try:
                return json.loads(await future)["output"]
            except NativeError as e:
                return list(e.args)

        async def main():
            client = NativeClient()
            for _ in range(2):
                began = time.monotonic()
                calls = [client.infer(envelope(m, 0.5)) for m in ["kimi::k"] * 5 + ["deepseek::d"] * 3]
                results = await asyncio.gather(*map(outcome, calls))
                print(json.dumps({"stuck": results, "seconds": time.monotonic() - began}), flush=True)
            os.environ["DEEPSEEK_API_KEY"] = "sk-later"
            os.environ["KIMI_API_KEY"] = "k-later"
            fresh = NativeClient()
            later = await asyncio.gather(outcome(fresh.infer(envelope("deepseek::d", 30))),
                                         outcome(fresh.infer(envelope("kimi::k", 30))))
            print(json.dumps({"later": later}), flush=True)

        asyncio.run(main())
        """
    )
    with FakeServer() as server:
        server.script(answer('{"later": "deepseek"}'), kimi_answer('{"later": "kimi"}'))
        env = dict(os.environ, KIMI_CODE_HOME=str(kimi_home), OSTREL_CONFIG_HOME=str(ostrel),
                   KIMI_CODE_BASE_URL=server.url + "/coding/v1", KIMI_CODE_OAUTH_HOST=server.url,
                   TORVEL_DEEPSEEK_BASE_URL=server.url)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        assert len(lines) == 3, done.stdout
        for round_ in lines[:2]:
            assert len(round_["stuck"]) == 8
            for kind, message in round_["stuck"]:
                assert (kind, message) == ("Timeout", "inference deadline exceeded") or kind == "Authentication"
            assert round_["seconds"] < 10
        assert lines[2] == {"later": [{"later": "deepseek"}, {"later": "kimi"}]}
        auth = sorted(r.header("authorization") for r in server.requests())
        assert auth == ["Bearer k-later", "Bearer sk-later"]


def test_a_call_whose_credential_read_runs_out_of_memory_still_ends(isolated_home, tmp_path):
    # /dev/zero at the Kimi credential path: the read grows until allocation
    # fails (bounded here by an address-space limit). Whatever escapes the
    # inference must still settle the Future; with the read hardening of the
    # credential modules the file is refused before that.
    kimi_home = tmp_path / "kimi"
    (kimi_home / "credentials").mkdir(parents=True)
    os.symlink("/dev/zero", kimi_home / "credentials" / "kimi-code.json")
    script = textwrap.dedent(
        """
        import asyncio, json, os, resource
        resource.setrlimit(resource.RLIMIT_AS, (1536 << 20, resource.RLIM_INFINITY))
        from torvel_client._native import NativeClient, NativeError

        def envelope(model):
            return json.dumps({"model": model, "request": {"messages": [{"role": "user", "content": "x"}],
                               "schema_name": "s", "schema": {"type": "object"}}, "timeout": 60,
                               "idle_timeout": 30, "stall_timeout": 30, "validation_retries": 0})

        async def main():
            client = NativeClient()
            try:
                await client.infer(envelope("kimi::k"))
            except NativeError as e:
                print(json.dumps(list(e.args)), flush=True)
            os.environ["KIMI_API_KEY"] = "k-later"
            print(json.dumps(json.loads(await NativeClient().infer(envelope("kimi::k")))["output"]), flush=True)

        asyncio.run(main())
        """
    )
    with FakeServer() as server:
        server.script(kimi_answer('{"later": "kimi"}'))
        env = dict(os.environ, KIMI_CODE_HOME=str(kimi_home), KIMI_CODE_BASE_URL=server.url + "/coding/v1")
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    first, later = [json.loads(line) for line in done.stdout.splitlines()]
    kind, message = first
    assert (kind == "Provider" and message.startswith("inference task failed: ")) or kind == "Authentication", first
    assert later == {"later": "kimi"}
