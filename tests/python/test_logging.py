"""The core's diagnostics in Python's logging: off by default, on by
enable_logging, never carrying a credential. Calls go to the fake provider."""

import asyncio
import json
import logging

import pytest

from fake_server import FakeServer
from torvel_client import NativeClient, NativeError, disable_logging, enable_logging
from torvel_client import _native

API_KEY = "sk-never-in-a-log-4f1c"


def answer(value):
    events = [
        {"type": "response.output_text.delta", "delta": json.dumps(value)},
        {"type": "response.completed", "response": {"usage": {"input_tokens": 3, "output_tokens": 2}}},
    ]
    return {"method": "POST", "path": "/responses", "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


# The provider refuses once, quoting the key it was sent, then answers.
RATE_LIMITED = {"method": "POST", "path": "/responses", "status": 429, "headers": {"Retry-After": "0"},
                "json": {"error": {"message": f"slow down, holder of {API_KEY}", "type": "rate_limit"}}}


@pytest.fixture
def provider(isolated_home, monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url)
        monkeypatch.setenv("DEEPSEEK_API_KEY", API_KEY)
        yield server


@pytest.fixture
def logging_off():
    yield
    disable_logging()


def torvel_records(caplog):
    return [r for r in caplog.records if r.name == "torvel_client" or r.name.startswith("torvel_client.")]


async def settle():
    # Events are handed over in batches a few milliseconds apart.
    for _ in range(50):
        await asyncio.sleep(0.02)


@pytest.mark.asyncio
async def test_a_retried_call_is_logged_without_its_key(make_envelope, provider, caplog, logging_off):
    caplog.set_level(logging.DEBUG, logger="torvel_client")
    enable_logging()
    provider.script(RATE_LIMITED, answer({"name": "Al", "age": 3}))
    result = json.loads(await NativeClient().infer(make_envelope()))
    assert result["output"] == {"age": 3, "name": "Al"}
    await settle()
    records = torvel_records(caplog)
    retries = [r for r in records if r.levelno == logging.WARNING and "retrying request" in r.getMessage()]
    assert len(retries) == 1, [r.getMessage() for r in records]
    assert retries[0].name.startswith("torvel_client.client.")
    sends = [r for r in records if r.levelno == logging.DEBUG and r.getMessage().startswith("sending HTTP request")]
    assert len(sends) == 2
    assert sends[0].torvel_fields["method"] == "POST"
    for r in records:
        assert API_KEY not in r.getMessage()
        assert all(API_KEY not in v for v in r.torvel_fields.values())
        assert r.name.startswith("torvel_client.") and r.torvel_target == r.name[len("torvel_client."):]


@pytest.mark.asyncio
@pytest.mark.parametrize("level, lowest_seen", [(logging.INFO, logging.WARNING), (logging.WARNING, logging.WARNING)])
async def test_events_below_the_level_are_not_collected(make_envelope, provider, caplog, logging_off, level,
                                                        lowest_seen):
    caplog.set_level(logging.DEBUG, logger="torvel_client")
    enable_logging(level)
    # Logging enabled at DEBUG on the Python side would show debug records if
    # the core sent them anyway.
    logging.getLogger("torvel_client").setLevel(logging.DEBUG)
    provider.script(RATE_LIMITED, answer({"name": "Al", "age": 3}))
    await NativeClient().infer(make_envelope())
    await settle()
    records = torvel_records(caplog)
    assert records, "the retry warning must come through"
    assert min(r.levelno for r in records) >= lowest_seen


@pytest.mark.asyncio
@pytest.mark.parametrize("enable_first", [False, True], ids=["never enabled", "enabled then disabled"])
async def test_no_records_while_disabled(make_envelope, provider, caplog, enable_first):
    caplog.set_level(logging.DEBUG)
    if enable_first:
        enable_logging()
        disable_logging()
    provider.script(RATE_LIMITED, answer({"name": "Al", "age": 3}))
    await NativeClient().infer(make_envelope())
    with pytest.raises(NativeError):
        await NativeClient().infer(make_envelope())  # nothing scripted: refused
    await settle()
    assert torvel_records(caplog) == []


@pytest.mark.asyncio
async def test_sink_receives_batches_of_tuples(make_envelope, provider):
    batches = []
    _native.set_diagnostic_sink(batches.append, asyncio.get_running_loop())
    try:
        provider.script(*(answer({"name": "x", "age": i}) for i in range(20)))
        client = NativeClient()
        await asyncio.gather(*(client.infer(make_envelope()) for _ in range(20)))
        await settle()
    finally:
        _native.set_diagnostic_sink(None)
    events = [e for batch in batches for e in batch]
    sends = [e for e in events if e[2] == "sending HTTP request"]
    assert len(sends) == 20
    for level, target, message, fields in events:
        assert level in ("debug", "info", "warning")
        assert isinstance(target, str) and target and isinstance(message, str) and isinstance(fields, dict)
    # Twenty calls' events do not each take a hand-over of their own.
    assert len(batches) < len(events)


@pytest.mark.parametrize("args, error", [
    ((print,), TypeError),                         # no loop to deliver on
    ((42, None), TypeError),                       # not callable
    ((print, object(), "verbose"), ValueError),    # unknown level
])
def test_bad_sink_arguments(args, error):
    with pytest.raises(error):
        _native.set_diagnostic_sink(*args)
