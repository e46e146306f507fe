import asyncio
import json
import subprocess
import sys
import textwrap
import traceback

import pytest

import torvel_client
from torvel_client import _native
from torvel_client._native import NativeClient, NativeError


def test_module_surface():
    assert _native.__version__ == "0.28.4"
    assert torvel_client.__version__ == "0.28.4"
    assert NativeClient.__module__ == "torvel_client._native"
    assert NativeError.__module__ == "_native"
    assert NativeError.__name__ == "NativeError"
    assert NativeError.__doc__ is None
    assert issubclass(NativeError, Exception)
    assert NativeClient.__text_signature__ == "()"
    assert NativeClient.infer.__text_signature__ == "($self, raw)"
    assert NativeClient.close.__text_signature__ == "($self)"


def test_argument_type_errors():
    with pytest.raises(TypeError):
        NativeClient(1)
    with pytest.raises(TypeError):
        NativeClient(x=1)
    client = NativeClient()
    with pytest.raises(TypeError, match="raw"):
        client.infer(5)
    with pytest.raises(TypeError):
        client.infer(raw=b"{}")


def test_infer_needs_a_running_loop(make_envelope):
    with pytest.raises(RuntimeError, match="no running event loop"):
        NativeClient().infer(make_envelope())


def invalid(client, raw):
    with pytest.raises(NativeError) as info:
        client.infer(raw)
    assert len(info.value.args) == 2
    kind, message = info.value.args
    assert kind == "InvalidRequest"
    return message


@pytest.mark.asyncio
async def test_envelope_errors_are_raised_at_once(make_envelope):
    client = NativeClient()
    deep = "[" * 200 + "]" * 200
    cases = [
        ("{}", "missing field `model` at line 1 column 2"),
        (make_envelope(temperature=0.2),
         "unknown field `temperature`, expected one of `model`, `request`, `reasoning_effort`, `service_tier`, "
         "`timeout`, `idle_timeout`, `stall_timeout`, `validation_retries`"),
        ('{"model":"a","model":"b"}', "duplicate field `model` at line 1 column 21"),
        (make_envelope() + " x", "trailing characters"),
        (make_envelope(timeout="30"), 'invalid type: string "30", expected f64'),
        (make_envelope(validation_retries=-1), "invalid value: integer `-1`, expected u64"),
        (make_envelope(validation_retries=1.5), "invalid type: floating point `1.5`, expected u64"),
        (make_envelope(request={"messages": [{"role": "assistant", "content": "x"}], "schema_name": "s",
                                "schema": {}}),
         "unknown variant `assistant`, expected `system` or `user`"),
        (make_envelope(request={"messages": [], "schema_name": "s"}), "missing field `schema`"),
        (make_envelope(request={"messages": [], "schema_name": "s", "schema": {}, "extra": 1}),
         "unknown field `extra`, expected one of `messages`, `schema_name`, `schema`"),
        (make_envelope(stall_timeout=...), "missing field `stall_timeout`"),
        ('{"model":"m","request":{"messages":[],"schema_name":"s","schema":' + deep + "}}",
         "recursion limit exceeded"),
    ]
    for raw, expected in cases:
        message = invalid(client, raw)
        assert expected in message, (raw[:80], message)
        assert " at line " in message and " column " in message


@pytest.mark.asyncio
async def test_timeout_conversion(make_envelope):
    client = NativeClient()
    for overrides in [dict(timeout=0), dict(timeout=-1), dict(timeout=1e300), dict(idle_timeout=-1),
                      dict(stall_timeout=1e-10), dict(timeout=1.8446744073709552e19)]:
        assert invalid(client, make_envelope(**overrides)) == "timeouts must be finite and positive", overrides
    # Accepted: the smallest positive duration and a deadline too far off to represent.
    for overrides in [dict(timeout=0.000000001), dict(timeout=1e18), dict(idle_timeout=1, stall_timeout=1e9)]:
        future = client.infer(make_envelope(model="nowhere", **overrides))
        with pytest.raises(NativeError):
            await future


async def failure(future):
    with pytest.raises(NativeError) as info:
        await future
    assert len(info.value.args) == 2
    return info.value.args


@pytest.mark.asyncio
async def test_routing_failures_come_through_the_future(make_envelope, isolated_home):
    client = NativeClient()
    qualified = ("InvalidRequest", "model must be provider-qualified as <source>::<id>")
    unsupported = "unsupported inference provider {}; expected codex, meta, kimi, grok, or deepseek"
    cases = [
        ("gpt-5", qualified),
        ("codex::", qualified),
        ("codex::   ", qualified),
        ("::gpt", ("InvalidRequest", unsupported.format('""'))),
        ("Codex::gpt-5", ("InvalidRequest", unsupported.format('"Codex"'))),
        ('we"ird::m', ("InvalidRequest", unsupported.format('"we\\"ird"'))),
        ("meta::x", ("Authentication", "meta credentials are not configured")),
        ("meta::x", ("Authentication", "meta credentials are not configured")),
    ]
    for model, expected in cases:
        assert await failure(client.infer(make_envelope(model=model))) == expected, model


@pytest.mark.asyncio
async def test_close_cancels_later_calls_but_still_checks_envelopes(make_envelope):
    client = NativeClient()
    assert client.close() is None
    assert client.close() is None
    assert await failure(client.infer(make_envelope())) == ("Cancelled", "client closed")
    assert invalid(client, "{}").startswith("missing field `model`")


@pytest.mark.asyncio
async def test_many_calls_resolve_on_the_callers_loop(make_envelope, isolated_home):
    client = NativeClient()
    futures = [client.infer(make_envelope(model="gpt-5")) for _ in range(500)]
    loop = asyncio.get_running_loop()
    assert all(f.get_loop() is loop for f in futures)
    results = await asyncio.gather(*futures, return_exceptions=True)
    assert all(isinstance(r, NativeError) and r.args[0] == "InvalidRequest" for r in results)


def test_exit_with_calls_in_flight_neither_crashes_nor_hangs(tmp_path):
    script = textwrap.dedent(
        """
        import asyncio, json
        from torvel_client._native import NativeClient
        env = json.dumps({"model": "nowhere::m", "request": {"messages": [{"role": "user", "content": "x"}],
                          "schema_name": "s", "schema": {}}, "timeout": 5, "idle_timeout": 5,
                          "stall_timeout": 5, "validation_retries": 0})
        async def main():
            client = NativeClient()
            global pending
            pending = [client.infer(env) for _ in range(2000)]
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        print("exiting", flush=True)
        """
    )
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "exiting"


@pytest.mark.asyncio
async def test_an_envelope_that_is_not_unicode_raises_at_once(make_envelope):
    client = NativeClient()
    for raw in ["\ud800", make_envelope(model="deepseek::m").replace("::m", "::\udc80"),
                make_envelope().replace("Alice", "Al\ud83dice")]:
        with pytest.raises(NativeError) as info:
            client.infer(raw)
        assert info.value.args == ("InvalidRequest", "envelope is not valid Unicode")
    # A character outside the BMP, as an escape or as itself, is ordinary text.
    unsupported = 'unsupported inference provider "\U0001F600"; expected codex, meta, kimi, grok, or deepseek'
    for raw in [make_envelope(model="\U0001F600::m"), make_envelope().replace("deepseek::", "\U0001F600::")]:
        assert await failure(client.infer(raw)) == ("InvalidRequest", unsupported)


@pytest.mark.asyncio
async def test_the_cause_chain_rides_along_as_a_note(make_envelope, isolated_home):
    creds = isolated_home / ".kimi-code" / "credentials" / "kimi-code.json"
    creds.parent.mkdir(parents=True)
    creds.write_text("{not json")
    uncompilable = json.loads(make_envelope(model="kimi::k"))
    uncompilable["request"]["schema"] = {"type": 5}
    cases = [
        # (envelope, kind, message or None for any, a text only the note has, or None: no note)
        (make_envelope(model="kimi::k"), "Authentication", None, "line 1 column 2"),
        (json.dumps(uncompilable), "InvalidRequest", "compiling structured-output schema", "5"),
        (make_envelope(model="meta::x"), "Authentication", "meta credentials are not configured", None),
    ]
    client = NativeClient()
    for raw, kind, message, deeper in cases:
        with pytest.raises(NativeError) as info:
            await client.infer(raw)
        error = info.value
        assert error.args[0] == kind
        assert message is None or error.args[1] == message
        if deeper is None:
            assert not hasattr(error, "__notes__"), "nothing below the message: no note"
            continue
        (note,) = error.__notes__
        assert note.startswith(error.args[1] + ": ") and deeper in note[len(error.args[1]):], note
        assert note in "".join(traceback.format_exception(error))
