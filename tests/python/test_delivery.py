"""Handing outcomes to the event loop: many at once, into loops that cancel
or close under them. Every call talks to the fake provider over loopback."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError


def answer(value, delay_ms=0, times=1):
    events = [
        {"type": "response.output_text.delta", "delta": json.dumps(value)},
        {"type": "response.completed", "response": {"usage": {"input_tokens": 3, "output_tokens": 2}}},
    ]
    return {"method": "POST", "path": "/responses", "delay_ms": delay_ms, "times": times,
            "headers": {"Content-Type": "text/event-stream"}, "chunked": True,
            "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


def tagged_envelope(make_envelope, tag):
    return make_envelope(request={
        "messages": [{"role": "user", "content": f"call {tag}"}],
        "schema_name": "person",
        "schema": {"type": "object", "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
                   "required": ["name", "age"]},
    })


def tag_of(recorded):
    body = recorded.json()
    text = json.dumps(body)
    start = text.index("call ") + len("call ")
    return int(text[start:].split('"', 1)[0].split("\\", 1)[0])


@pytest.fixture
def provider(isolated_home, monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url)
        monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-test")
        yield server


class WatchedLoop(asyncio.SelectorEventLoop):
    """Counts the hand-overs from the module's threads (a wake-up of the
    reader it watches, or a callback scheduled from another thread) and keeps
    what the loop would report as a failing callback; `before_callback` runs
    on the loop thread just before each hand-over."""

    def __init__(self):
        super().__init__()
        self.scheduled = 0
        self.errors = []
        self.before_callback = None
        self.set_exception_handler(lambda loop, context: self.errors.append(context))

    def _watched(self, callback):
        def run(*a):
            self.scheduled += 1
            if self.before_callback is not None:
                self.before_callback()
            return callback(*a)
        return run

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        return super().call_soon_threadsafe(self._watched(callback), *args, **kwargs)

    def add_reader(self, fd, callback, *args):
        return super().add_reader(fd, self._watched(callback), *args)


class DeafLoop(WatchedLoop):
    """A loop that cannot watch descriptors, as some loops cannot."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def run_on(loop, coro):
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


@pytest.mark.parametrize("loop_type", [WatchedLoop, DeafLoop])
@pytest.mark.parametrize("calls", [1, 500])
def test_concurrent_calls_each_get_their_own_answer(make_envelope, provider, calls, loop_type):
    # The fake answers requests in arrival order: the k-th request it records
    # gets age k. Each call's message carries its tag, so the answer a call
    # got must be the one its own request was given.
    provider.script(*(answer({"name": f"n{k}", "age": k}) for k in range(calls)))
    loop = loop_type()

    async def main():
        client = NativeClient()
        futures = [client.infer(tagged_envelope(make_envelope, i)) for i in range(calls)]
        return await asyncio.gather(*futures)

    results = [json.loads(r) for r in run_on(loop, main())]
    order = {tag_of(r): k for k, r in enumerate(provider.requests())}
    assert sorted(order) == list(range(calls))
    for tag, result in enumerate(results):
        assert result["output"] == {"name": f"n{order[tag]}", "age": order[tag]}
    assert loop.errors == []
    # Never more than one hand-over per result; under load, fewer.
    assert 1 <= loop.scheduled <= calls


@pytest.mark.parametrize("loop_type", [WatchedLoop, DeafLoop])
def test_futures_cancelled_before_their_batch_runs_are_skipped(make_envelope, provider, loop_type):
    calls = 60
    provider.script(answer({"name": "same", "age": 7}, delay_ms=200, times=0))
    loop = loop_type()
    victims = []

    def cancel_victims():
        for f in victims:
            f.cancel()

    loop.before_callback = cancel_victims

    async def main():
        client = NativeClient()
        futures = [client.infer(make_envelope()) for _ in range(calls)]
        victims.extend(futures[::2])
        results = await asyncio.gather(*futures, return_exceptions=True)
        return futures, results

    futures, results = run_on(loop, main())
    for i, (future, result) in enumerate(zip(futures, results)):
        if i % 2 == 0:
            assert future.cancelled() and isinstance(result, asyncio.CancelledError)
        else:
            assert json.loads(result)["output"] == {"age": 7, "name": "same"}
    # Setting a value on a cancelled Future would have raised into the loop.
    assert loop.errors == []


def test_errors_and_results_in_one_batch_reach_their_own_futures(make_envelope, provider):
    provider.script(answer({"name": "ok", "age": 1}, delay_ms=100, times=0))
    loop = WatchedLoop()

    async def main():
        client = NativeClient()
        good = [client.infer(make_envelope()) for _ in range(20)]
        bad = [client.infer(make_envelope(model=f"nowhere::m{i}")) for i in range(20)]
        return await asyncio.gather(*good), await asyncio.gather(*bad, return_exceptions=True)

    good, bad = run_on(loop, main())
    assert [json.loads(r)["output"] for r in good] == [{"age": 1, "name": "ok"}] * 20
    for i, error in enumerate(bad):
        assert isinstance(error, NativeError)
        assert error.args == ("InvalidRequest", f'unsupported inference provider "nowhere"; expected codex, meta, '
                                                f"kimi, grok, or deepseek")
    assert loop.errors == []


def test_closing_the_loop_with_calls_in_flight_neither_crashes_nor_hangs(provider):
    provider.script(answer({"name": "late", "age": 2}, delay_ms=400, times=0))
    script = textwrap.dedent(
        """
        import asyncio, gc, json, sys, time
        from torvel_client._native import NativeClient
        env = sys.argv[1]
        client = NativeClient()

        async def start():
            global pending
            pending = [client.infer(env) for _ in range(50)]
            await asyncio.sleep(0.05)

        loop = asyncio.new_event_loop()
        loop.run_until_complete(start())
        loop.close()
        # The answers arrive for a loop that is gone.
        time.sleep(1.0)
        del pending
        gc.collect()

        async def later():
            return json.loads(await client.infer(env))["output"]

        print(json.dumps(asyncio.run(later())), flush=True)
        """
    )
    env = json.dumps({"model": "deepseek::m", "request": {"messages": [{"role": "user", "content": "x"}],
                      "schema_name": "s", "schema": {"type": "object"}}, "timeout": 60, "idle_timeout": 60,
                      "stall_timeout": 60, "validation_retries": 0})
    done = subprocess.run([sys.executable, "-c", script, env], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"name": "late", "age": 2}
    assert done.stderr == ""
    assert len(provider.requests()) == 51


def open_eventfds():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
        except OSError:  # the listing's own descriptor, gone already
            pass
    return count


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc")
def test_loops_that_come_and_go_leave_no_descriptors_behind(make_envelope, provider):
    # Each loop gets its own wake-up descriptor; it must go with the loop,
    # also when calls were still in flight as the loop closed.
    provider.script(answer({"name": "x", "age": 1}, times=0))
    client = NativeClient()

    async def one():
        return json.loads(await client.infer(make_envelope()))["output"]

    async def abandon():
        # Started, then left behind by the closing loop.
        global_pending.extend(client.infer(make_envelope()) for _ in range(5))

    global_pending = []
    assert asyncio.run(one()) == {"name": "x", "age": 1}
    before = open_eventfds()
    for _ in range(10):
        assert asyncio.run(one()) == {"name": "x", "age": 1}
        asyncio.run(abandon())
    # The abandoned calls finish on their own; their Futures are released.
    deadline = 100
    while open_eventfds() > before and deadline:
        deadline -= 1
        asyncio.run(asyncio.sleep(0.05))
    assert open_eventfds() <= before
    client.close()
