"""Credentials and secrets through _native: where a request that carries one
may go, what of it an error may show, and credential files that are not what
they seem. Every case ends with a typed error (or an answer) well inside its
deadline, and the same client answers the next call."""

import asyncio
import base64
import datetime
import json
import os
import socket
import time

import pytest

from conftest import envelope
from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError

KIMI = "kimi::kimi-for-coding"
DEEPSEEK = "deepseek::deepseek-chat"
ANSWER = '{"name": "Ada", "age": 36}'
# No case may take longer than this; a hang fails the test instead of the run.
GUARD_SECONDS = 20


def kimi_answer():
    chunks = [{"choices": [{"delta": {"content": ANSWER}, "finish_reason": "stop"}]}]
    return {"method": "POST", "path": "/coding/v1/chat/completions", "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(c)}\n\n" for c in chunks] + ["data: [DONE]\n\n"]}


def deepseek_answer():
    events = [{"type": "response.output_text.delta", "delta": ANSWER},
              {"type": "response.completed", "response": {"id": "r1", "usage": {"input_tokens": 1, "output_tokens": 1}}}]
    return {"method": "POST", "path": "/responses", "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


def token_answer():
    return {"method": "POST", "path": "/api/oauth/token",
            "json": {"access_token": "new-access", "refresh_token": "new-refresh", "expires_in": 3600}}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Setup:
    """A temporary home whose kimi and deepseek backends both point at one
    fake server (`server`); `other` is a second origin that must stay
    untouched."""

    def __init__(self, home, monkeypatch, server, other):
        self.home, self.mp, self.server, self.other = home, monkeypatch, server, other
        self.kimi_home = home / ".kimi-code"
        self.credentials = self.kimi_home / "credentials" / "kimi-code.json"
        self.device_id = self.kimi_home / "device_id"
        self.secrets = home / "ostrel" / "secrets.json"
        self.secrets.parent.mkdir(parents=True)
        self.credentials.parent.mkdir(parents=True)
        monkeypatch.setenv("KIMI_CODE_BASE_URL", server.url + "/coding/v1")
        monkeypatch.setenv("KIMI_CODE_OAUTH_HOST", server.url)
        monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url)
        monkeypatch.setenv("OSTREL_CONFIG_HOME", str(self.secrets.parent))

    def write_credentials(self, expires_at, access="old-access"):
        self.credentials.write_text(json.dumps({
            "access_token": access, "refresh_token": "old-refresh", "expires_at": expires_at}))

    def fresh_credentials(self, access="old-access"):
        self.write_credentials(int(time.time()) + 3600, access)

    def stale_credentials(self):
        self.write_credentials(int(time.time()) + 10)


@pytest.fixture
def setup(isolated_home, monkeypatch):
    with FakeServer() as server, FakeServer() as other:
        # Anything that reaches the other origin would succeed, so a followed
        # redirect cannot hide behind an error.
        other.script({**token_answer(), "times": 0}, {**kimi_answer(), "times": 0}, {**deepseek_answer(), "times": 0})
        yield Setup(isolated_home, monkeypatch, server, other)


async def call(client, model):
    raw = envelope(model=model, timeout=10, idle_timeout=5, stall_timeout=5, validation_retries=0)
    try:
        return ("ok", json.loads(await asyncio.wait_for(client.infer(raw), GUARD_SECONDS))["output"])
    except NativeError as e:
        return e.args


OK = ("ok", json.loads(ANSWER))


# ---- redirects ------------------------------------------------------------

def redirect_kimi_refresh(s, status):
    s.stale_credentials()
    s.server.script({"method": "POST", "path": "/api/oauth/token", "status": status,
                     "headers": {"Location": s.other.url + "/api/oauth/token"}})
    return KIMI, [token_answer(), kimi_answer()]


def redirect_kimi_chat(s, status):
    s.mp.setenv("KIMI_API_KEY", "sk-kimi")
    s.server.script({"method": "POST", "path": "/coding/v1/chat/completions", "status": status,
                     "headers": {"Location": s.other.url + "/coding/v1/chat/completions"}, "body": "moved"})
    return KIMI, [kimi_answer()]


def redirect_deepseek(s, status):
    s.mp.setenv("DEEPSEEK_API_KEY", "sk-deep")
    s.server.script({"method": "POST", "path": "/responses", "status": status,
                     "headers": {"Location": s.other.url + "/responses"}})
    return DEEPSEEK, [deepseek_answer()]


@pytest.mark.asyncio
@pytest.mark.parametrize("arrange, status, expected", [
    (redirect_kimi_refresh, 307,
     ("Authentication", "Kimi OAuth refresh was rejected (HTTP 307 Temporary Redirect); run `kimi login`")),
    (redirect_kimi_refresh, 308,
     ("Authentication", "Kimi OAuth refresh was rejected (HTTP 308 Permanent Redirect); run `kimi login`")),
    (redirect_kimi_chat, 307, ("Provider", "chat completion failed (HTTP 307 Temporary Redirect): moved")),
    (redirect_kimi_chat, 308, ("Provider", "chat completion failed (HTTP 308 Permanent Redirect): moved")),
    (redirect_deepseek, 307, ("Provider", "DeepSeek Responses API failed (HTTP 307 Temporary Redirect)")),
    (redirect_deepseek, 308, ("Provider", "DeepSeek Responses API failed (HTTP 308 Permanent Redirect)")),
], ids=["kimi-refresh-307", "kimi-refresh-308", "kimi-chat-307", "kimi-chat-308", "deepseek-307", "deepseek-308"])
async def test_requests_with_secrets_follow_no_redirect(setup, arrange, status, expected):
    model, recovery = arrange(setup, status)
    stored = setup.credentials.read_bytes() if setup.credentials.exists() else None
    client = NativeClient()
    assert await call(client, model) == expected
    assert setup.other.requests() == [], "the other origin must not see the secret or the prompt"
    if stored is not None:
        assert setup.credentials.read_bytes() == stored
    setup.server.script(*recovery)
    assert await call(client, model) == OK
    assert setup.other.requests() == []


# ---- credential files that are not small regular files --------------------

def make_fifo(path):
    os.mkfifo(path)


def make_dev_zero(path):
    os.symlink("/dev/zero", path)


def make_oversized(path):
    with open(path, "wb") as f:
        f.truncate(2 << 20)


@pytest.mark.asyncio
@pytest.mark.parametrize("target", ["kimi-code.json", "device_id", "secrets.json"])
@pytest.mark.parametrize("make", [make_fifo, make_dev_zero, make_oversized], ids=["fifo", "dev-zero", "2MiB"])
async def test_credential_paths_that_are_not_small_regular_files(setup, target, make):
    s = setup
    if target == "kimi-code.json":
        model, path = KIMI, s.credentials
        expected = ("Authentication", f"reading Kimi credentials {path}")
    elif target == "device_id":
        s.mp.setenv("KIMI_API_KEY", "sk-kimi")
        model, path = KIMI, s.device_id
        expected = OK  # an unreadable device id only leaves its header out
        s.server.script(kimi_answer())
    else:
        model, path = DEEPSEEK, s.secrets
        expected = ("Authentication", "deepseek credentials are not configured")
    make(path)

    client = NativeClient()
    assert await call(client, model) == expected
    if target == "device_id":
        (request,) = s.server.requests()
        assert request.header("x-msh-device-id") is None

    os.remove(path)
    if target == "kimi-code.json":
        s.fresh_credentials()
    elif target == "device_id":
        path.write_text("dev-1")
    else:
        path.write_text(json.dumps({"deepseek": {"api_key": "sk-store"}}))
    s.server.script(kimi_answer() if model == KIMI else deepseek_answer())
    assert await call(client, model) == OK


# ---- the request's own secrets echoed in a failure body -------------------

FILLER = "x" * 20000


def echo_api_key(s):
    s.mp.setenv("KIMI_API_KEY", "sk-kimi-SECRET1")
    s.mp.setenv("KIMI_CODE_CUSTOM_HEADERS", "X-Gateway-Key: gw-SECRET2")
    s.server.script({"method": "POST", "path": "/coding/v1/chat/completions", "status": 400,
                     "body": "you sent: Authorization: Bearer sk-kimi-SECRET1; X-Gateway-Key: gw-SECRET2\n" + FILLER})
    return KIMI, 2


def echo_oauth_token(s):
    s.fresh_credentials(access="at-SECRET1")
    s.server.script({"method": "POST", "path": "/coding/v1/chat/completions", "status": 400,
                     "json": {"error": {"message": "bad request", "echo": {"authorization": "Bearer at-SECRET1"}},
                              "pad": FILLER}})
    return KIMI, 1


def echo_deepseek_key(s):
    s.mp.setenv("DEEPSEEK_API_KEY", "sk-deep-SECRET1")
    s.server.script({"method": "POST", "path": "/responses", "status": 400,
                     "body": "you sent: Authorization: Bearer sk-deep-SECRET1\n" + FILLER})
    return DEEPSEEK, 0


@pytest.mark.asyncio
@pytest.mark.parametrize("arrange", [echo_api_key, echo_oauth_token, echo_deepseek_key],
                         ids=["kimi-key-and-custom-header", "kimi-oauth-token", "deepseek-key"])
async def test_echoed_secrets_are_redacted_and_bodies_cut(setup, arrange):
    model, redactions = arrange(setup)
    client = NativeClient()
    kind, message = await call(client, model)
    assert kind == "Provider"
    assert "SECRET" not in message
    assert message.count("[redacted]") == redactions
    assert len(message.encode()) < 8192 + 200
    if redactions:
        assert message.endswith("more bytes cut]")
    setup.server.script(kimi_answer() if model == KIMI else deepseek_answer())
    assert await call(client, model) == OK


# ---- a password inside a configured URL -----------------------------------

def password_in_oauth_host(s):
    port = closed_port()
    s.stale_credentials()
    s.mp.setenv("KIMI_CODE_OAUTH_HOST", f"http://ada:pw-SECRET@127.0.0.1:{port}/")
    return f"refreshing Kimi OAuth token at http://127.0.0.1:{port}/api/oauth/token"


def password_in_base_url(s):
    port = closed_port()
    s.mp.setenv("KIMI_API_KEY", "sk-kimi")
    s.mp.setenv("KIMI_CODE_BASE_URL", f"http://ada:pw-SECRET@127.0.0.1:{port}/coding/v1")
    return f"http://127.0.0.1:{port}/coding/v1/chat/completions"


def password_in_refused_host(s):
    s.stale_credentials()
    s.mp.setenv("KIMI_CODE_OAUTH_HOST", "http://ada:pw-SECRET@192.0.2.1:9")
    return "(KIMI_CODE_OAUTH_HOST = http://192.0.2.1:9/)"


@pytest.mark.asyncio
@pytest.mark.parametrize("arrange", [password_in_oauth_host, password_in_base_url, password_in_refused_host],
                         ids=["oauth-host", "base-url", "refused-oauth-host"])
async def test_passwords_in_urls_never_reach_messages(setup, arrange):
    shown = arrange(setup)
    client = NativeClient()
    kind, message = await call(client, KIMI)
    assert shown in message
    assert "pw-SECRET" not in message and "ada" not in message
    # The same client still serves another provider.
    setup.mp.setenv("DEEPSEEK_API_KEY", "sk-deep")
    setup.server.script(deepseek_answer())
    assert await call(client, DEEPSEEK) == OK


# ---- plain http to hosts other than loopback ------------------------------

def cleartext_kimi_base(s, url):
    s.mp.setenv("KIMI_API_KEY", "sk-kimi")
    s.mp.setenv("KIMI_CODE_BASE_URL", url + "/coding/v1")
    return KIMI, "KIMI_CODE_BASE_URL"


def cleartext_kimi_oauth(s, url, variable="KIMI_CODE_OAUTH_HOST"):
    s.stale_credentials()
    s.mp.delenv("KIMI_CODE_OAUTH_HOST")
    s.mp.setenv(variable, url)
    s.server.script(token_answer())
    return KIMI, variable


def cleartext_kimi_legacy_oauth(s, url):
    return cleartext_kimi_oauth(s, url, "KIMI_OAUTH_HOST")


def cleartext_deepseek(s, url):
    s.mp.setenv("DEEPSEEK_API_KEY", "sk-deep")
    s.mp.setenv("TORVEL_DEEPSEEK_BASE_URL", url)
    return DEEPSEEK, "TORVEL_DEEPSEEK_BASE_URL"


@pytest.mark.asyncio
@pytest.mark.parametrize("arrange", [cleartext_kimi_base, cleartext_kimi_oauth, cleartext_kimi_legacy_oauth,
                                     cleartext_deepseek],
                         ids=["kimi-base-url", "kimi-oauth-host", "kimi-legacy-oauth-host", "deepseek-base-url"])
@pytest.mark.parametrize("opt_in", [None, "0", "1"], ids=["no-opt-in", "opt-in-0", "opt-in-1"])
async def test_secrets_never_travel_in_cleartext_beyond_loopback(setup, arrange, opt_in):
    s = setup
    if opt_in is not None:
        s.mp.setenv("TORVEL_ALLOW_INSECURE_HTTP", opt_in)
    client = NativeClient()
    if opt_in != "1":
        # Only ever a configured value: the check refuses it before any connection.
        model, variable = arrange(s, "http://192.0.2.1:9")
        kind, message = await call(client, model)
        assert kind == "Authentication"
        assert variable in message and "TORVEL_ALLOW_INSECURE_HTTP=1" in message
        assert message.startswith("refusing to send credentials over plain http to 192.0.2.1")
        assert s.server.requests() == []
        other = DEEPSEEK if model == KIMI else KIMI
        s.mp.setenv("KIMI_API_KEY", "sk-kimi")
        s.mp.setenv("DEEPSEEK_API_KEY", "sk-deep")
        s.server.script(deepseek_answer() if other == DEEPSEEK else kimi_answer())
        assert await call(client, other) == OK
    else:
        # A name libcurl itself maps to loopback, though it is not plainly a
        # loopback address: without the opt-in it is refused like any other
        # host, with it the request goes through.
        url = s.server.url.replace("127.0.0.1", "torvel-test.localhost")
        model, variable = arrange(s, url)
        s.server.script(kimi_answer() if model == KIMI else deepseek_answer())
        assert await call(client, model) == OK
        s.mp.delenv("TORVEL_ALLOW_INSECURE_HTTP")
        kind, message = await call(NativeClient(), model)
        assert kind == "Authentication" and variable in message


# ---- codex, grok and meta -------------------------------------------------

CODEX = "codex::gpt-5-codex"
GROK = "grok::grok-code-fast-1"
META = "meta::muse-spark-1"
CODEX_RESPONSES = "/backend-api/codex/responses"
CLAIM = "https://api.openai.com/auth"


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def jwt(account):
    return f"{b64url(b'{}')}.{b64url(json.dumps({CLAIM: {'chatgpt_account_id': account}}).encode())}.sig"


def rfc3339(seconds_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.replace(microsecond=0).isoformat().replace("+00:00", "Z")


def responses_answer(path):
    events = [{"type": "response.created", "response": {"id": "r1"}},
              {"type": "response.output_text.delta", "delta": ANSWER},
              {"type": "response.completed", "response": {"id": "r1", "usage": {"input_tokens": 1, "output_tokens": 1}}}]
    return {"method": "POST", "path": path, "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


ANSWER_PATH = {CODEX: CODEX_RESPONSES, GROK: "/v1/responses", META: "/v1/responses"}


class Trio:
    """Logins for codex, grok and meta, all pointed at `server`; `other` is a
    second origin that must stay untouched."""

    def __init__(self, home, monkeypatch, server, other):
        self.home, self.mp, self.server, self.other = home, monkeypatch, server, other
        self.codex_home = home / ".codex-test"
        self.grok_home = home / ".grok-test"
        self.codex_home.mkdir()
        self.grok_home.mkdir()
        monkeypatch.setenv("CODEX_HOME", str(self.codex_home))
        monkeypatch.setenv("TORVEL_CODEX_BASE_URL", server.url + "/backend-api/codex")
        monkeypatch.setenv("TORVEL_CODEX_MODELS_MANIFEST_URL", server.url + "/models.json")
        monkeypatch.setenv("TORVEL_OPENAI_AUTH_URL", server.url)
        monkeypatch.setenv("GROK_HOME", str(self.grok_home))
        monkeypatch.setenv("TORVEL_GROK_BASE_URL", server.url + "/v1")
        monkeypatch.setenv("TORVEL_XAI_OAUTH_ISSUER", server.url + "/oauth")
        monkeypatch.setenv("TORVEL_META_API_BASE_URL", server.url + "/v1")
        monkeypatch.setenv("VUV_MINT_BASE_URL", server.url)
        self.codex_login(age_days=0)
        self.grok_login(server.url + "/oauth", expires_in=3600)
        meta_auth = home / ".config" / "muse" / "auth.json"
        meta_auth.parent.mkdir(parents=True)
        meta_auth.write_text(json.dumps({"providers": {"meta": {"access_token": "mt-SECRET-token"}}}))

    def codex_login(self, age_days):
        when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=age_days)
        (self.codex_home / "auth.json").write_text(json.dumps({
            "auth_mode": "chatgpt",
            "tokens": {"id_token": "cx-SECRET-id", "access_token": "cx-SECRET-access",
                       "refresh_token": "cx-SECRET-refresh", "account_id": "acct-1"},
            "last_refresh": when.isoformat().replace("+00:00", "Z")}))

    def grok_login(self, issuer, expires_in):
        (self.grok_home / "auth.json").write_text(json.dumps({"login": {
            "key": "gk-SECRET-token", "auth_mode": "oidc", "user_id": "user-1", "refresh_token": "gk-SECRET-refresh",
            "expires_at": rfc3339(expires_in), "oidc_issuer": issuer}}))

    def script_meta_mint(self):
        self.server.script({"method": "POST", "path": "/muse-code/key",
                            "json": {"api_key": "mk-SECRET-key", "expires_in": 3600}})


@pytest.fixture
def trio(isolated_home, monkeypatch):
    with FakeServer() as server, FakeServer() as other:
        other.script(*[{**responses_answer(p), "times": 0} for p in sorted(set(ANSWER_PATH.values()))],
                     {"method": "POST", "path": "/muse-code/key", "times": 0,
                      "json": {"api_key": "mk-other", "expires_in": 3600}})
        yield Trio(isolated_home, monkeypatch, server, other)


def answer(s, model):
    if model == META:
        s.script_meta_mint()
    s.server.script(responses_answer(ANSWER_PATH[model]))


# Each arrangement points one setting at `url` and returns the model, the
# setting's name and the requests the fake server may see before the refusal.

def cleartext_codex_base(s, url):
    s.mp.setenv("TORVEL_CODEX_BASE_URL", url + "/backend-api/codex")
    return CODEX, "TORVEL_CODEX_BASE_URL", []


def cleartext_codex_auth(s, url):
    s.codex_login(age_days=30)
    s.mp.setenv("TORVEL_OPENAI_AUTH_URL", url)
    s.server.script({"method": "POST", "path": "/oauth/token",
                     "json": {"access_token": jwt("acct-2"), "id_token": "i2", "refresh_token": "r2"}},
                    {"method": "POST", "path": "/oauth/token", "json": {"access_token": "sk-new"}})
    return CODEX, "TORVEL_OPENAI_AUTH_URL", []


def cleartext_grok_proxy(s, url):
    s.mp.setenv("TORVEL_GROK_BASE_URL", url + "/v1")
    return GROK, "TORVEL_GROK_BASE_URL", []


def cleartext_grok_issuer(s, url):
    s.mp.setenv("TORVEL_XAI_OAUTH_ISSUER", url + "/oauth")
    s.grok_login(url + "/oauth", expires_in=-30)
    s.server.script({"method": "GET", "path": "/oauth/.well-known/openid-configuration",
                     "json": {"token_endpoint": url + "/oauth/token"}},
                    {"method": "POST", "path": "/oauth/token",
                     "json": {"access_token": "gk-new", "refresh_token": "gk-r2", "expires_in": 3600}})
    return GROK, "TORVEL_XAI_OAUTH_ISSUER", []


def cleartext_grok_token_endpoint(s, url):
    # The issuer is loopback; only the endpoint its discovery names is not.
    s.grok_login(s.server.url + "/oauth", expires_in=-30)
    s.server.script({"method": "GET", "path": "/oauth/.well-known/openid-configuration", "times": 0,
                     "json": {"token_endpoint": url + "/oauth/token"}},
                    {"method": "POST", "path": "/oauth/token",
                     "json": {"access_token": "gk-new", "refresh_token": "gk-r2", "expires_in": 3600}})
    return GROK, "token_endpoint", ["/oauth/.well-known/openid-configuration"]


def cleartext_meta_api(s, url):
    s.mp.setenv("TORVEL_META_API_BASE_URL", url + "/v1")
    return META, "TORVEL_META_API_BASE_URL", []


def cleartext_meta_mint(s, url):
    s.mp.setenv("VUV_MINT_BASE_URL", url)
    return META, "VUV_MINT_BASE_URL", []


@pytest.mark.asyncio
@pytest.mark.parametrize("arrange", [cleartext_codex_base, cleartext_codex_auth, cleartext_grok_proxy,
                                     cleartext_grok_issuer, cleartext_grok_token_endpoint, cleartext_meta_api,
                                     cleartext_meta_mint],
                         ids=["codex-base-url", "codex-auth-url", "grok-proxy", "grok-issuer", "grok-token-endpoint",
                              "meta-api", "meta-mint"])
@pytest.mark.parametrize("opt_in", [None, "1"], ids=["no-opt-in", "opt-in-1"])
async def test_cli_logins_never_travel_in_cleartext_beyond_loopback(trio, arrange, opt_in):
    s = trio
    if opt_in is None:
        # Only ever a configured value: the check refuses it before any connection.
        model, variable, before = arrange(s, "http://192.0.2.1:9")
        client = NativeClient()
        for _ in range(2):  # a refusal is not cached away as success
            kind, message = await call(client, model)
            assert kind == "Authentication", message
            assert "refusing to send credentials over plain http to 192.0.2.1" in message
            assert variable in message and "TORVEL_ALLOW_INSECURE_HTTP=1" in message
        assert [r.path for r in s.server.requests()] == before * (2 if before else 1)
    else:
        s.mp.setenv("TORVEL_ALLOW_INSECURE_HTTP", opt_in)
        url = s.server.url.replace("127.0.0.1", "torvel-test.localhost")
        model, variable, _ = arrange(s, url)
        answer(s, model)
        assert await call(NativeClient(), model) == OK
    assert s.other.requests() == []


def redirected(s, model, path):
    s.server.script({"method": "POST", "path": path, "status": 307,
                     "headers": {"Location": s.other.url + path}, "body": "moved"})
    return model


def redirect_codex(s):
    return redirected(s, CODEX, CODEX_RESPONSES)


def redirect_grok(s):
    return redirected(s, GROK, "/v1/responses")


def redirect_meta(s):
    s.script_meta_mint()
    return redirected(s, META, "/v1/responses")


def redirect_meta_mint(s):
    return redirected(s, META, "/muse-code/key")


@pytest.mark.asyncio
@pytest.mark.parametrize("arrange", [redirect_codex, redirect_grok, redirect_meta, redirect_meta_mint],
                         ids=["codex", "grok", "meta", "meta-mint"])
async def test_cli_logins_follow_no_redirect(trio, arrange):
    s = trio
    model = arrange(s)
    client = NativeClient()
    kind, message = await call(client, model)
    assert "HTTP 307 Temporary Redirect" in message, (kind, message)
    assert s.other.requests() == [], "the other origin must not see the secret or the prompt"
    answer(s, model)
    assert await call(client, model) == OK
    assert s.other.requests() == []


ECHO = "you sent: Authorization: Bearer {0}; again {0}\n" + FILLER


def echo_codex(s):
    s.server.script({"method": "POST", "path": CODEX_RESPONSES, "status": 400,
                     "body": ECHO.format("cx-SECRET-access")})
    return CODEX, "ChatGPT backend returned HTTP 400 Bad Request: you sent: Authorization: Bearer [redacted]"


def echo_grok(s):
    s.server.script({"method": "POST", "path": "/v1/responses", "status": 400, "body": ECHO.format("gk-SECRET-token")})
    return GROK, "Grok Responses API failed (HTTP 400 Bad Request): you sent: Authorization: Bearer [redacted]"


def echo_grok_refresh(s):
    s.grok_login(s.server.url + "/oauth", expires_in=-30)
    s.server.script({"method": "GET", "path": "/oauth/.well-known/openid-configuration",
                     "json": {"token_endpoint": s.server.url + "/oauth/token"}},
                    {"method": "POST", "path": "/oauth/token", "status": 400,
                     "body": ECHO.format("gk-SECRET-refresh")})
    return GROK, "xAI OAuth refresh failed (HTTP 400 Bad Request): you sent: Authorization: Bearer [redacted]"


def echo_meta(s):
    s.script_meta_mint()
    s.server.script({"method": "POST", "path": "/v1/responses", "status": 400, "body": ECHO.format("mk-SECRET-key")})
    return META, "Meta Responses API failed (HTTP 400 Bad Request)"


def echo_meta_mint(s):
    s.server.script({"method": "POST", "path": "/muse-code/key", "status": 400,
                     "body": ECHO.format("mt-SECRET-token")})
    return META, "Meta API-key minting failed (HTTP 400 Bad Request)"


@pytest.mark.asyncio
@pytest.mark.parametrize("arrange", [echo_codex, echo_grok, echo_grok_refresh, echo_meta, echo_meta_mint],
                         ids=["codex", "grok", "grok-refresh", "meta", "meta-mint"])
async def test_cli_login_secrets_echoed_in_failure_bodies_are_redacted(trio, arrange):
    s = trio
    model, shown = arrange(s)
    client = NativeClient()
    kind, message = await call(client, model)
    assert shown in message
    assert "SECRET" not in message
    assert len(message.encode()) < 8192 + 400
    if "[redacted]" in shown:
        assert message.count("[redacted]") == 2
    s.codex_login(age_days=0)
    s.grok_login(s.server.url + "/oauth", expires_in=3600)
    answer(s, model)
    assert await call(client, model) == OK
