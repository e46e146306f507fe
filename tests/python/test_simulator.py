"""The offline simulator (torvel_client.testing) through the real module: its
default and scripted answers in every provider's dialect, scripted failures
and the error kinds they end in, logins refreshed at its token endpoints,
what it records, the environment it restores, and its pytest fixture."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import urllib.error
import urllib.request

import pytest

from torvel_client._native import NativeClient, NativeError
from torvel_client.testing import (ENDPOINTS, MODELS, PROVIDERS, Reply, ScriptError, Simulator, example,
                                   isolation)

PERSON = {
    "type": "object",
    "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
    "required": ["name", "age"],
    "additionalProperties": False,
}
ALICE = {"name": "Alice", "age": 30}


def envelope(provider, schema=PERSON, **overrides):
    value = {
        "model": MODELS[provider],
        "request": {"messages": [{"role": "system", "content": "Extract the person."},
                                 {"role": "user", "content": "Alice is 30."}],
                    "schema_name": "answer", "schema": schema},
        "timeout": 30, "idle_timeout": 10, "stall_timeout": 10, "validation_retries": 1,
    }
    value.update(overrides)
    return json.dumps(value)


async def infer(provider, **overrides):
    client = NativeClient()
    try:
        return json.loads(await client.infer(envelope(provider, **overrides)))
    finally:
        client.close()


async def failure(provider, **overrides):
    with pytest.raises(NativeError) as err:
        await infer(provider, **overrides)
    return err.value.args


def expected_bearer(sim, provider):
    """The credential the simulator handed the provider, read back from the
    login it wrote (or, for meta, from the key its mint endpoint issued)."""
    if provider == "deepseek":
        return os.environ["DEEPSEEK_API_KEY"]
    if provider == "meta":
        return None
    login = json.loads(sim.credentials_path(provider).read_text())
    return {"codex": lambda: login["tokens"]["access_token"],
            "grok": lambda: login["simulator"]["key"],
            "kimi": lambda: login["access_token"]}[provider]()


@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.asyncio
async def test_an_unscripted_call_gets_an_answer_that_fits_the_schema(torvel_simulator, provider):
    sim = torvel_simulator
    result = await infer(provider, validation_retries=0)
    assert result["model"] == MODELS[provider]
    assert result["output"] == example(PERSON)
    assert result["usage"]["input_tokens"] > 0 and result["usage"]["output_tokens"] > 0
    (request,) = sim.requests(provider, "inference")
    assert (request.provider, request.method) == (provider, "POST")
    assert request.header("content-type").startswith("application/json")
    bearer = expected_bearer(sim, provider)
    if bearer is None:
        (mint,) = sim.requests("meta", "mint")
        assert mint.header("authorization") == "Bearer simulator-meta-token"
        assert request.header("authorization").startswith("Bearer simulator-meta-key-")
    else:
        assert request.header("authorization") == f"Bearer {bearer}"
    body = request.json()
    assert body["model"] == MODELS[provider].split("::", 1)[1]
    assert body["stream"] is True


# Schemas of the kinds structured output uses; the module validates every
# default answer, so with no validation retries a call only succeeds if the
# simulator's value fits.
SCHEMAS = [
    ("enum and const", {"type": "object", "properties": {"colour": {"enum": ["red", "green"]},
                                                          "version": {"const": 2}},
                        "required": ["colour", "version"], "additionalProperties": False}),
    ("numeric bounds", {"type": "object", "properties": {
        "score": {"type": "number", "exclusiveMinimum": 0.5, "maximum": 0.75},
        "count": {"type": "integer", "minimum": 7, "multipleOf": 5},
        "debt": {"type": "integer", "maximum": -12}},
        "required": ["score", "count", "debt"], "additionalProperties": False}),
    ("strings", {"type": "object", "properties": {
        "code": {"type": "string", "minLength": 12, "maxLength": 14},
        "when": {"type": "string", "format": "date-time"},
        "mail": {"type": "string", "format": "email"}},
        "required": ["code", "when", "mail"], "additionalProperties": False}),
    ("arrays", {"type": "object", "properties": {
        "tags": {"type": "array", "items": {"type": "string"}, "minItems": 3, "maxItems": 3},
        "pair": {"type": "array", "prefixItems": [{"type": "integer"}, {"type": "boolean"}], "items": False}},
        "required": ["tags", "pair"], "additionalProperties": False}),
    ("$defs, anyOf and nullable", {
        "$defs": {"person": PERSON},
        "type": "object",
        "properties": {"people": {"type": "array", "items": {"$ref": "#/$defs/person"}, "minItems": 1},
                       "note": {"type": ["string", "null"]},
                       "id": {"anyOf": [{"type": "integer", "minimum": 100}, {"type": "string"}]}},
        "required": ["people", "note", "id"], "additionalProperties": False}),
    ("allOf", {"allOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
                         {"properties": {"b": {"type": "boolean"}}, "required": ["b"]}]}),
]


@pytest.mark.parametrize("name, schema", SCHEMAS, ids=[s[0] for s in SCHEMAS])
@pytest.mark.asyncio
async def test_default_answers_satisfy_the_modules_validator(torvel_simulator, name, schema):
    result = await infer("deepseek", schema=schema, validation_retries=0)
    assert result["output"] == json.loads(json.dumps(example(schema), sort_keys=True))
    assert len(torvel_simulator.requests("deepseek", "inference")) == 1


@pytest.mark.asyncio
async def test_a_schema_it_cannot_satisfy_is_a_clear_provider_error(torvel_simulator):
    schema = {"type": "object", "properties": {"id": {"type": "string", "pattern": "^[A-Z]{3}$"}},
              "required": ["id"]}
    kind, message = await failure("kimi", schema=schema)
    assert kind == "Provider"
    assert "torvel simulator: nothing scripted for kimi" in message
    assert "pattern" in message


@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.parametrize("first", [Reply.status(503), Reply.status(429, retry_after=0), Reply.reset(), Reply.cut(),
                                   Reply.text('{"name": "Alice"}')],
                         ids=["503", "429", "reset", "cut", "invalid answer"])
@pytest.mark.asyncio
async def test_a_single_failure_is_retried_into_the_next_reply(torvel_simulator, provider, first):
    torvel_simulator.script(provider, [first, Reply.json(ALICE)])
    result = await infer(provider)
    assert result["output"] == ALICE
    assert len(torvel_simulator.requests(provider, "inference")) == 2


@pytest.mark.parametrize("provider", PROVIDERS)
@pytest.mark.asyncio
async def test_a_slow_stream_within_the_stall_timeout_delivers_the_whole_answer(torvel_simulator, provider):
    torvel_simulator.script(provider, [Reply.slow(ALICE, delay=0.05, pieces=5)])
    result = await infer(provider, stall_timeout=5)
    assert result["output"] == ALICE
    assert len(torvel_simulator.requests(provider, "inference")) == 1


SHORT = {"idle_timeout": 0.3, "stall_timeout": 0.3}

# (provider, replies, envelope members, kind, a fragment of the message, inference requests)
FAILURES = [
    ("deepseek", [Reply.status(401)], {}, "Authentication", "HTTP 401", 1),
    ("kimi", [Reply.status(401)], {}, "Authentication", "HTTP 401", 1),
    # These renew their credentials once and send again.
    ("codex", [Reply.status(401).repeat(0)], {}, "Authentication", "HTTP 401", 2),
    ("grok", [Reply.status(401).repeat(0)], {}, "Authentication", "HTTP 401", 2),
    ("meta", [Reply.status(401).repeat(0)], {}, "Authentication", "HTTP 401", 2),
    ("kimi", [Reply.status(400, "This model's maximum context length is 8192 tokens")], {}, "ContextLength",
     "maximum context length", 1),
    ("grok", [Reply.status(400, "This model's maximum context length is 8192 tokens")], {}, "ContextLength",
     "maximum context length", 1),
    ("codex", [Reply.status(400)], {}, "Provider", "HTTP 400", 1),
    ("deepseek", [Reply.status(429, "Limit reached for deepseek-chat-tpd:1000").repeat(0)], {}, "RateLimited",
     "HTTP 429", 4),
    ("kimi", [Reply.status(429, "Limit reached for kimi-tpd:1000").repeat(0)], {}, "RateLimited", "HTTP 429", 4),
    ("meta", [Reply.text("not JSON at all").repeat(0)], {}, "StructuredOutput",
     "structured output validation failed", 2),
    ("deepseek", [Reply.reset().repeat(0)], {}, "Provider", "error sending request", 4),
    ("kimi", [Reply.silence().repeat(0)], SHORT, "Provider", "no response headers within 300ms", 4),
    ("deepseek", [Reply.stall().repeat(0)], SHORT, "Transport", "stalled mid-stream", 4),
    ("kimi", [Reply.slow(ALICE, delay=1).repeat(0)], SHORT, "Transport", "stalled mid-stream", 4),
    ("codex", [Reply.cut().repeat(0)], {}, "Provider", "stream read error", 4),
    # Retried at length (up to 12 tries with backoff): the call's deadline ends it.
    ("grok", [Reply.status(503, retry_after=1).repeat(0)], {"timeout": 1.5}, "Timeout",
     "inference deadline exceeded", None),
]


@pytest.mark.parametrize("provider, replies, members, kind, fragment, sends", FAILURES,
                         ids=[f"{f[0]}-{f[3]}-{i}" for i, f in enumerate(FAILURES)])
@pytest.mark.asyncio
async def test_scripted_failures_end_in_their_documented_kind(torvel_simulator, provider, replies, members, kind,
                                                            fragment, sends):
    torvel_simulator.script(provider, replies)
    got_kind, message = await failure(provider, **members)
    assert (got_kind, fragment in message) == (kind, True), message
    if sends is not None:
        assert len(torvel_simulator.requests(provider, "inference")) == sends


@pytest.mark.parametrize("provider", ["codex", "grok", "kimi"])
@pytest.mark.asyncio
async def test_an_expired_login_is_refreshed_at_the_simulators_token_endpoint(torvel_simulator, provider):
    sim = torvel_simulator
    sim.expire(provider)
    before = sim.credentials_path(provider).read_text()
    await infer(provider)
    await infer(provider)
    (grant,) = sim.requests(provider, "token")[:1]
    assert grant.form()["grant_type"] == "refresh_token"
    # The second call finds the refreshed login in the file.
    assert len([r for r in sim.requests(provider, "token") if r.form().get("grant_type") == "refresh_token"]) == 1
    after = sim.credentials_path(provider).read_text()
    assert after != before
    sends = sim.requests(provider, "inference")
    assert len(sends) == 2
    assert sends[0].header("authorization") == f"Bearer {expected_bearer(sim, provider)}"
    if provider == "grok":
        assert len(sim.requests("grok", "discovery")) == 1


@pytest.mark.asyncio
async def test_scripted_auxiliary_endpoints_answer_in_place_of_the_defaults(torvel_simulator):
    sim = torvel_simulator
    sim.script("meta", [Reply.json({"api_key": "scripted-key", "expires_in": 60})], endpoint="mint")
    await infer("meta")
    assert sim.requests("meta", "inference")[0].header("authorization") == "Bearer scripted-key"

    listing = {"object": "list", "data": [{"id": "deepseek-chat"}]}
    sim.script("deepseek", [Reply.json(listing)], endpoint="models")
    with urllib.request.urlopen(sim.url + "/deepseek/v1/models") as got:
        assert json.loads(got.read()) == listing
    # Once its script is used up, an endpoint without a default answer is a 404.
    with pytest.raises(urllib.error.HTTPError) as missing:
        urllib.request.urlopen(sim.url + "/deepseek/v1/models")
    assert missing.value.code == 404

    sim.expire("kimi")
    sim.script("kimi", [Reply.status(401, "revoked")], endpoint="token")
    kind, message = await failure("kimi")
    assert kind == "Authentication" and "Kimi OAuth refresh was rejected" in message
    assert sim.requests("kimi", "inference") == []


@pytest.mark.asyncio
async def test_requests_are_recorded_per_provider_in_order(torvel_simulator):
    sim = torvel_simulator
    client = NativeClient()
    try:
        await asyncio.gather(*(client.infer(envelope(p)) for p in PROVIDERS for _ in range(3)))
    finally:
        client.close()
    for provider in PROVIDERS:
        sends = sim.requests(provider, "inference")
        assert len(sends) == 3
        assert {r.provider for r in sends} == {provider}
        assert all(r.path.startswith(f"/{provider}/") for r in sends)
    assert len(sim.requests()) == sum(len(sim.requests(p)) for p in PROVIDERS)
    sim.reset()
    assert sim.requests() == []


def test_scripting_mistakes_are_reported_at_once():
    with Simulator() as sim:
        cases = [
            (lambda: sim.script("openai", [Reply.answer()]), ValueError, "unknown provider 'openai'"),
            (lambda: sim.script("kimi", [Reply.answer()], endpoint="mint"), ValueError, "kimi has no endpoint"),
            (lambda: sim.script("kimi", [{"status": 500}]), TypeError, "takes Reply values"),
            (lambda: Reply.raw({"status": 200, "colour": "red"}), ScriptError, "unknown field `colour`"),
            (lambda: Reply.answer().repeat(-1), ValueError, "non-negative"),
            (lambda: sim.expire("deepseek"), ValueError, "no login that expires"),
        ]
        for action, error, text in cases:
            with pytest.raises(error, match=text):
                action()
        assert set(ENDPOINTS["kimi"]) == {"inference", "models", "token"}
        assert sim.requests() == []


OURS = ("HOME", "XDG_CONFIG_HOME", "DEEPSEEK_API_KEY", "KIMI_API_KEY", "TORVEL_CODEX_BASE_URL", "GROK_HOME",
        "no_proxy")


@pytest.mark.parametrize("how", ["returns", "raises", "async"])
def test_the_environment_comes_back_whole(monkeypatch, tmp_path, how):
    # Values a developer's shell might hold: all must come back, and none may
    # be seen inside.
    monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-real")
    monkeypatch.setenv("KIMI_API_KEY", "kimi-real")
    monkeypatch.setenv("TORVEL_GROK_BASE_URL", "https://example.invalid/v1")
    monkeypatch.delenv("TORVEL_CODEX_BASE_URL", raising=False)
    monkeypatch.setenv("no_proxy", "corp.example")
    before = dict(os.environ)
    seen = {}

    def look(sim):
        seen.update({var: os.environ.get(var) for var in OURS + ("TORVEL_GROK_BASE_URL",)})
        seen["home"] = str(sim.home)

    if how == "returns":
        with Simulator() as sim:
            look(sim)
    elif how == "raises":
        with pytest.raises(RuntimeError, match="boom"):
            with Simulator() as sim:
                look(sim)
                raise RuntimeError("boom")
    else:
        async def run():
            async with Simulator() as sim:
                look(sim)
        asyncio.run(run())

    assert dict(os.environ) == before
    assert seen["HOME"] == seen["home"] and not os.path.exists(seen["home"])
    assert seen["DEEPSEEK_API_KEY"] != "sk-real"
    assert seen["KIMI_API_KEY"] is None
    assert seen["TORVEL_GROK_BASE_URL"].startswith("http://127.0.0.1:")
    assert seen["TORVEL_CODEX_BASE_URL"].startswith("http://127.0.0.1:")
    assert seen["no_proxy"].split(",")[0] == "corp.example" and "127.0.0.1" in seen["no_proxy"].split(",")


def test_isolation_removes_every_provider_variable_and_keeps_the_rest(tmp_path):
    environ = {"DEEPSEEK_API_KEY": "k", "KIMI_CODE_HOME": "/x", "TORVEL_ALLOW_INSECURE_HTTP": "1",
               "VUV_MINT_BASE_URL": "u", "PATH": "/bin", "NO_PROXY": "127.0.0.1"}
    plan = isolation(tmp_path, environ)
    assert {k for k, v in plan.items() if v is None} == {"DEEPSEEK_API_KEY", "KIMI_CODE_HOME",
                                                         "TORVEL_ALLOW_INSECURE_HTTP", "VUV_MINT_BASE_URL"}
    assert "PATH" not in plan
    assert plan["HOME"] == str(tmp_path)
    assert plan["NO_PROXY"].split(",").count("127.0.0.1") == 1


PLUGIN_USER = textwrap.dedent('''
    import asyncio, json, os
    from torvel_client import NativeClient
    from torvel_client.testing import MODELS, Reply

    HOME = os.environ["HOME"]

    def test_uses_the_fixture(torvel_simulator):
        torvel_simulator.script("kimi", [Reply.json({"city": "Paris"})])
        schema = {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}
        raw = json.dumps({"model": MODELS["kimi"], "timeout": 20, "idle_timeout": 10, "stall_timeout": 10,
                          "validation_retries": 0,
                          "request": {"messages": [{"role": "user", "content": "Where?"}],
                                      "schema_name": "place", "schema": schema}})

        async def call():
            return json.loads(await NativeClient().infer(raw))

        assert asyncio.run(call())["output"] == {"city": "Paris"}
        assert os.environ["HOME"] == str(torvel_simulator.home) != HOME

    def test_after_the_fixture_the_environment_is_back():
        assert os.environ["HOME"] == HOME
        assert "TORVEL_DEEPSEEK_BASE_URL" not in os.environ
''')


def test_the_pytest_fixture_in_a_pytest_run_of_its_own(tmp_path):
    (tmp_path / "test_user.py").write_text(PLUGIN_USER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("TORVEL_DEEPSEEK_BASE_URL", None)
    env["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"
    # The plugin is named explicitly: the package is staged here, not installed
    # (scripts/wheel checks the entry point of the installed wheel).
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "-p", "torvel_client.testing.pytest_plugin", "test_user.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "2 passed" in run.stdout
