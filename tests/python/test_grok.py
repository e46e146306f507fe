"""The "grok" provider end to end: Python -> _native -> the Grok command-line
tool's chat proxy and xAI's OAuth issuer, both played by the fake server,
with the login kept in a Grok store made by the test."""

import asyncio
import datetime
import json
import os
import stat
import subprocess
import sys

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError

MODEL = "grok::grok-code-fast-1"


def rfc3339(seconds_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.replace(microsecond=0).isoformat().replace("+00:00", "Z")


def sse_answer(text, usage):
    events = [
        {"type": "response.created", "response": {"id": "resp_g"}},
        {"type": "response.output_text.delta", "delta": text},
        {"type": "response.completed", "response": {"id": "resp_g", "usage": usage}},
    ]
    return {"method": "POST", "path": "/v1/responses", "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


class Grok:
    """The fake server as proxy and issuer, and the store under GROK_HOME."""

    def __init__(self, server, home):
        self.server = server
        self.home = home
        self.store = home / "auth.json"

    @property
    def issuer(self):
        return self.server.url + "/oauth"

    def login(self, **overrides):
        entry = {"key": "old-token", "auth_mode": "oidc", "user_id": "user-1", "email": "ada@example.com",
                 "refresh_token": "refresh-1", "expires_at": rfc3339(3600), "oidc_issuer": self.issuer}
        entry.update(overrides)
        return entry

    def write(self, document):
        self.store.write_text(json.dumps(document, indent=2))

    def script_refresh(self, token, delay_ms=0):
        self.server.script(
            {"method": "GET", "path": "/oauth/.well-known/openid-configuration",
             "json": {"issuer": self.issuer, "token_endpoint": self.server.url + "/oauth/token"}},
            {"method": "POST", "path": "/oauth/token", "delay_ms": delay_ms,
             "json": {"access_token": token, "refresh_token": "refresh-2", "expires_in": 3600}},
        )

    def requests(self, path):
        return [r for r in self.server.requests() if r.path == path]


@pytest.fixture
def grok(isolated_home, monkeypatch):
    home = isolated_home / ".grok-custom"
    home.mkdir()
    with FakeServer() as server:
        monkeypatch.setenv("GROK_HOME", str(home))
        monkeypatch.setenv("TORVEL_GROK_BASE_URL", server.url + "/v1")
        monkeypatch.setenv("TORVEL_XAI_OAUTH_ISSUER", server.url + "/oauth/")
        yield Grok(server, home)


@pytest.mark.asyncio
async def test_stale_login_is_refreshed_and_the_store_kept(make_envelope, grok):
    document = {
        "login": grok.login(expires_at=rfc3339(-30), team={"id": 7, "plan": "pro"}),
        "api-key": {"key": "xai-other", "auth_mode": "api_key"},
        "schema_version": 2,
    }
    grok.write(document)
    grok.script_refresh("new-token")
    grok.server.script(sse_answer('{"name": "Alice", "age": 30}', {"input_tokens": 30, "output_tokens": 9}))

    result = json.loads(await NativeClient().infer(make_envelope(model=MODEL, reasoning_effort="high")))
    assert result["model"] == MODEL
    assert result["output"] == {"age": 30, "name": "Alice"}
    assert result["usage"]["input_tokens"] == 30

    (post,) = grok.requests("/v1/responses")
    assert post.header("authorization") == "Bearer new-token"
    assert post.header("x-grok-model-override") == "grok-code-fast-1"
    assert post.header("x-userid") == "user-1" and post.header("x-email") == "ada@example.com"
    body = post.json()
    assert body["reasoning"] == {"effort": "high", "summary": "concise"}
    assert body["include"] == ["reasoning.encrypted_content"]
    # No native structured output: the schema also travels in the conversation.
    assert "Return only JSON matching this JSON Schema" in json.dumps(body["input"])

    (token,) = grok.requests("/oauth/token")
    assert token.body.decode().startswith("grant_type=refresh_token&refresh_token=refresh-1&client_id=")

    stored = json.loads(grok.store.read_text())
    assert stored["login"]["key"] == "new-token"
    assert stored["login"]["refresh_token"] == "refresh-2"
    assert stored["login"]["team"] == {"id": 7, "plan": "pro"}
    assert stored["api-key"] == document["api-key"] and stored["schema_version"] == 2
    assert grok.store.read_text().endswith("}\n")
    assert stat.S_IMODE(grok.store.stat().st_mode) == 0o600


@pytest.mark.asyncio
async def test_fresh_login_needs_no_lock_and_a_401_refreshes_once(make_envelope, grok):
    grok.write({"login": grok.login()})
    grok.server.script(sse_answer('{"name": "Bo", "age": 4}', {"input_tokens": 1, "output_tokens": 1}))
    client = NativeClient()
    result = json.loads(await client.infer(make_envelope(model=MODEL)))
    assert result["output"] == {"age": 4, "name": "Bo"}
    assert not (grok.home / "auth.json.lock").exists()
    assert grok.requests("/oauth/token") == []

    # The proxy refuses the stored token: one refresh with it, one more send.
    grok.server.script({"method": "POST", "path": "/v1/responses", "status": 401, "body": "token revoked"})
    grok.script_refresh("second-token")
    grok.server.script(sse_answer('{"name": "Cy", "age": 5}', {"input_tokens": 1, "output_tokens": 1}))
    result = json.loads(await client.infer(make_envelope(model=MODEL)))
    assert result["output"] == {"age": 5, "name": "Cy"}
    posts = grok.requests("/v1/responses")
    assert [p.header("authorization") for p in posts] == ["Bearer old-token", "Bearer old-token",
                                                         "Bearer second-token"]
    assert len(grok.requests("/oauth/token")) == 1
    assert (grok.home / "auth.json.lock").exists()


CHILD = """
import asyncio, sys
from torvel_client._native import NativeClient


async def main():
    print(await NativeClient().infer(sys.argv[1]))

asyncio.run(main())
"""


def test_eight_processes_share_one_refresh(make_envelope, grok):
    grok.write({"login": grok.login(expires_at=rfc3339(-120))})
    # A slow token endpoint keeps the first refresher inside the lock while
    # the others arrive.
    grok.script_refresh("shared-token", delay_ms=1500)
    answer = sse_answer('{"name": "Eve", "age": 8}', {"input_tokens": 2, "output_tokens": 2})
    answer["times"] = 0
    grok.server.script(answer)

    children = [subprocess.Popen([sys.executable, "-c", CHILD, make_envelope(model=MODEL)], env=dict(os.environ),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(8)]
    for child in children:
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err.decode()
        assert json.loads(out)["output"] == {"age": 8, "name": "Eve"}

    assert len(grok.requests("/oauth/token")) == 1
    posts = grok.requests("/v1/responses")
    assert len(posts) == 8
    assert {p.header("authorization") for p in posts} == {"Bearer shared-token"}
    assert json.loads(grok.store.read_text())["login"]["key"] == "shared-token"


TOKEN_FAILURES = [
    ("invalid_grant", {"status": 400, "json": {"error": "invalid_grant"}}, "Authentication",
     "Grok OAuth is unavailable or expired; run `grok login --oauth` and retry"),
    ("html page", {"headers": {"Content-Type": "text/html"}, "body": "<!doctype html><p>Sign in</p>"},
     "Provider", "parsing xAI OAuth refresh response"),
    # Twice: libcurl sends again once when a reused connection dies unanswered.
    ("connection reset", {"reset": True, "times": 2}, "Authentication", "refreshing xAI OAuth credentials"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name,answer,kind,message", TOKEN_FAILURES, ids=[c[0] for c in TOKEN_FAILURES])
async def test_token_endpoint_failures_leave_the_store_alone(make_envelope, grok, name, answer, kind, message):
    grok.write({"login": grok.login(expires_at=rfc3339(-1)), "other": [1, 2]})
    before = grok.store.read_bytes()
    grok.server.script(
        {"method": "GET", "path": "/oauth/.well-known/openid-configuration",
         "json": {"token_endpoint": grok.server.url + "/oauth/token"}},
        dict(answer, method="POST", path="/oauth/token"),
    )
    with pytest.raises(NativeError) as info:
        await NativeClient().infer(make_envelope(model=MODEL))
    assert info.value.args[0] == kind
    assert message in info.value.args[1]
    assert "refresh-1" not in info.value.args[1]
    assert grok.store.read_bytes() == before
    assert grok.requests("/v1/responses") == []


BAD_STORES = [
    ("not JSON", "grok login ok"),
    ("truncated", '{"login": {"key": "k", "auth_mode": "oidc"'),
    ("key of the wrong type", {"key": 42}),
    ("user id of the wrong type", {"user_id": None}),
    ("expiry not RFC 3339", {"expires_at": "31/12/2030 10:00"}),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name,store", BAD_STORES, ids=[c[0] for c in BAD_STORES])
async def test_bad_stores_mean_no_grok_credentials(make_envelope, grok, name, store):
    text = store if isinstance(store, str) else json.dumps({"login": grok.login(**store)})
    grok.store.write_text(text)
    with pytest.raises(NativeError) as info:
        await NativeClient().infer(make_envelope(model=MODEL))
    assert info.value.args == ("Authentication", "grok credentials are not configured")
    assert grok.store.read_text() == text
    assert grok.server.requests() == []


@pytest.mark.asyncio
async def test_store_broken_after_start_names_the_file(make_envelope, grok):
    grok.write({"login": grok.login()})
    grok.server.script(sse_answer('{"name": "Al", "age": 1}', {"input_tokens": 1, "output_tokens": 1}))
    client = NativeClient()
    await client.infer(make_envelope(model=MODEL))
    grok.store.write_text('{"login": ')
    with pytest.raises(NativeError) as info:
        await client.infer(make_envelope(model=MODEL))
    assert info.value.args[0] == "Authentication"
    assert f"parsing Grok OAuth credentials at {grok.store}" in info.value.args[1]


@pytest.mark.asyncio
async def test_symlinked_store_is_used_but_never_replaced(make_envelope, grok, tmp_path):
    real = tmp_path / "real-auth.json"
    real.write_text(json.dumps({"login": grok.login(expires_at=rfc3339(-5))}))
    grok.store.symlink_to(real)
    before = real.read_bytes()
    grok.script_refresh("never-stored")
    with pytest.raises(NativeError) as info:
        await NativeClient().infer(make_envelope(model=MODEL))
    assert f"refusing to replace symlinked Grok credential file at {grok.store}" in info.value.args[1]
    assert grok.store.is_symlink() and real.read_bytes() == before
