"""The "codex" provider end to end: Python -> _native -> a ChatGPT-like Codex
backend and the OpenAI token endpoint, both played by the fake server, with a
ChatGPT login in a Codex auth.json made by the test."""

import asyncio
import base64
import datetime
import json
import os
import stat
import subprocess
import sys
import time

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError

MODEL = "codex::gpt-5-codex"
CLAIM = "https://api.openai.com/auth"
RESPONSES = "/backend-api/codex/responses"


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def jwt(account, marker="new"):
    payload = {"sub": marker, CLAIM: {"chatgpt_account_id": account}}
    return f"{b64url(b'{}')}.{b64url(json.dumps(payload).encode())}.sig"


def write_login(codex_home, age_days, access="old-access"):
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=age_days)
    path = codex_home / "auth.json"
    path.write_text(json.dumps({
        "auth_mode": "chatgpt",
        "OPENAI_API_KEY": "sk-old",
        "tokens": {"id_token": "old-id", "access_token": access, "refresh_token": "old-refresh",
                   "account_id": "acct-old"},
        "last_refresh": when.isoformat().replace("+00:00", "Z"),
    }, indent=2))
    return path


def token_answers(delay_ms=0):
    return [
        {"method": "POST", "path": "/oauth/token", "delay_ms": delay_ms,
         "json": {"access_token": jwt("acct-new"), "id_token": "new-id", "refresh_token": "new-refresh"}},
        {"method": "POST", "path": "/oauth/token", "json": {"access_token": "sk-new"}},
    ]


def codex_answer(text, usage, times=1):
    events = [
        {"type": "response.created", "response": {"id": "resp_1"}},
        {"type": "response.output_text.delta", "delta": text[: len(text) // 2]},
        {"type": "response.output_text.delta", "delta": text[len(text) // 2:]},
        {"type": "response.completed", "response": {"id": "resp_1", "usage": usage}},
    ]
    return {"method": "POST", "path": RESPONSES, "times": times, "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


VALID = '{"name": "Alice", "age": 30}'
USAGE = {"input_tokens": 50, "output_tokens": 9}


@pytest.fixture
def codex(isolated_home, monkeypatch, tmp_path):
    home = tmp_path / "codex-home"
    home.mkdir()
    with FakeServer() as server:
        monkeypatch.setenv("CODEX_HOME", str(home))
        monkeypatch.setenv("TORVEL_CODEX_BASE_URL", server.url + "/backend-api/codex")
        monkeypatch.setenv("TORVEL_CODEX_MODELS_MANIFEST_URL", server.url + "/models.json")
        monkeypatch.setenv("TORVEL_OPENAI_AUTH_URL", server.url)
        server.home = home
        yield server


def grants(server):
    return [r for r in server.requests()
            if r.path == "/oauth/token" and r.body.startswith(b"grant_type=refresh_token")]


def sends(server):
    return [r for r in server.requests() if r.path == RESPONSES]


@pytest.mark.asyncio
async def test_stale_login_is_refreshed_and_a_validation_round_keeps_the_conversation(make_envelope, codex):
    path = write_login(codex.home, age_days=9)
    codex.script(*token_answers(),
                 codex_answer('{"name": "Alice"}', {"input_tokens": 40, "output_tokens": 5}),
                 codex_answer(VALID, {"input_tokens": 90, "output_tokens": 12,
                                      "input_tokens_details": {"cached_tokens": 40}}))
    raw = await NativeClient().infer(make_envelope(model=MODEL, reasoning_effort="low"))
    result = json.loads(raw)
    assert result["model"] == MODEL
    assert result["output"] == {"age": 30, "name": "Alice"}
    assert result["usage"]["input_tokens"] == 90 and result["usage"]["output_tokens"] == 17

    assert len(grants(codex)) == 1
    stored = json.loads(path.read_text())
    assert list(stored) == ["auth_mode", "OPENAI_API_KEY", "tokens", "last_refresh"]
    assert stored["OPENAI_API_KEY"] == "sk-new"
    assert stored["tokens"] == {"id_token": "new-id", "access_token": jwt("acct-new"),
                                "refresh_token": "new-refresh", "account_id": "acct-new"}
    assert stored["last_refresh"].endswith("Z")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert sorted(os.listdir(codex.home)) == ["auth.json", "auth.json.lock"]

    first, second = sends(codex)
    for r in (first, second):
        assert r.header("authorization") == f"Bearer {jwt('acct-new')}"
        assert r.header("chatgpt-account-id") == "acct-new"
        assert r.header("originator") == "codex_cli_rs"
        assert r.header("user-agent").startswith("codex_cli_rs/0.28.4 (ostrel-acp; ")
    assert first.header("session-id") == second.header("session-id")
    assert first.header("thread-id") == second.header("thread-id")
    assert first.json()["prompt_cache_key"] == first.header("session-id")
    # No native structured output: the schema travels as a user message.
    assert [m["role"] for m in first.json()["input"]] == ["user", "user"]
    assert [m["role"] for m in second.json()["input"]] == ["user", "user", "assistant", "user"]


@pytest.mark.asyncio
async def test_many_calls_on_a_stale_login_make_one_token_request(make_envelope, codex):
    write_login(codex.home, age_days=30)
    codex.script(*token_answers(delay_ms=300), codex_answer(VALID, USAGE, times=20))
    client = NativeClient()
    results = await asyncio.gather(*(client.infer(make_envelope(model=MODEL)) for _ in range(20)))
    assert all(json.loads(r)["output"] == {"age": 30, "name": "Alice"} for r in results)
    assert len(grants(codex)) == 1
    assert {r.header("authorization") for r in sends(codex)} == {f"Bearer {jwt('acct-new')}"}


CHILD = """
import asyncio, sys
from torvel_client._native import NativeClient


async def main():
    return await NativeClient().infer(sys.argv[1])

print(asyncio.run(main()))
"""


def test_two_processes_on_one_stale_login_make_one_token_request(make_envelope, codex):
    write_login(codex.home, age_days=9)
    codex.script(*token_answers(delay_ms=800), codex_answer(VALID, USAGE, times=2))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, make_envelope(model=MODEL)], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
    for child in children:
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err.decode()
        assert json.loads(out)["output"] == {"age": 30, "name": "Alice"}
    assert len(grants(codex)) == 1


@pytest.mark.asyncio
async def test_unauthorized_twice_fails_after_one_forced_refresh(make_envelope, codex):
    write_login(codex.home, age_days=0.001)
    codex.script({"method": "POST", "path": RESPONSES, "status": 401, "times": 0, "body": "token revoked"},
                 *token_answers())
    with pytest.raises(NativeError) as err:
        await NativeClient().infer(make_envelope(model=MODEL))
    assert err.value.args == ("Authentication", "ChatGPT backend returned HTTP 401 Unauthorized: token revoked")
    assert len(sends(codex)) == 2
    assert len(grants(codex)) == 1


GOOD_TOKENS = {"id_token": "i", "access_token": "a", "refresh_token": "r", "account_id": "x"}


@pytest.mark.parametrize("name, content, message", [
    ("not JSON", "SECRET-TOKEN", "parsing {path}"),
    ("truncated", '{"auth_mode": "chatgpt", "tokens": {"id_token": "SECRET-TOKEN', "parsing {path}"),
    ("huge", '{"auth_mode": "' + "a" * (2 << 20) + '"}', "reading {path}"),
    ("wrong member types", json.dumps({"auth_mode": "chatgpt", "tokens": dict(GOOD_TOKENS, access_token=["SECRET-TOKEN"])}),
     "parsing {path}"),
    ("tokens missing a member", json.dumps({"auth_mode": "chatgpt", "tokens": {"id_token": "SECRET-TOKEN"}}),
     "parsing {path}"),
])
@pytest.mark.asyncio
async def test_broken_auth_files_are_authentication_errors_and_stay_as_they_are(make_envelope, codex, name, content,
                                                                               message):
    path = codex.home / "auth.json"
    path.write_text(content)
    with pytest.raises(NativeError) as err:
        await NativeClient().infer(make_envelope(model=MODEL, timeout=10))
    kind, text = err.value.args
    assert kind == "Authentication"
    assert text == message.format(path=path)
    assert "SECRET" not in text
    assert path.read_text() == content
    assert codex.requests() == []


@pytest.mark.asyncio
async def test_missing_login_names_the_setup_step(make_envelope, codex):
    with pytest.raises(NativeError) as err:
        await NativeClient().infer(make_envelope(model=MODEL))
    assert err.value.args == ("Authentication", "~/.codex/auth.json not found; run /setup codex to authenticate")


@pytest.mark.parametrize("name, token_reply", [
    ("HTML page", {"headers": {"Content-Type": "text/html"}, "body": "<html>oops</html>"}),
    ("connection reset", {"reset": True}),
    ("JWT without the account claim", {"json": {"access_token": "h." + b64url(b'{"sub":"u"}') + ".s",
                                                "id_token": "i"}}),
])
@pytest.mark.asyncio
async def test_a_failed_refresh_keeps_the_old_login(make_envelope, codex, name, token_reply):
    path = write_login(codex.home, age_days=9)
    before = path.read_text()
    codex.script(dict(token_reply, method="POST", path="/oauth/token", times=0), codex_answer(VALID, USAGE))
    raw = await NativeClient().infer(make_envelope(model=MODEL))
    assert json.loads(raw)["output"] == {"age": 30, "name": "Alice"}
    assert sends(codex)[0].header("authorization") == "Bearer old-access"
    assert path.read_text() == before


@pytest.mark.asyncio
async def test_a_hanging_token_endpoint_ends_at_the_call_deadline(make_envelope, codex):
    path = write_login(codex.home, age_days=9)
    before = path.read_text()
    codex.script({"method": "POST", "path": "/oauth/token", "silence": True})
    started = time.monotonic()
    with pytest.raises(NativeError) as err:
        await NativeClient().infer(make_envelope(model=MODEL, timeout=1.5))
    assert err.value.args[0] == "Timeout"
    assert time.monotonic() - started < 5
    assert path.read_text() == before
    assert sorted(os.listdir(codex.home)) == ["auth.json", "auth.json.lock"]
