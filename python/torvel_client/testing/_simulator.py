"""The offline simulator: every provider's endpoints on one loopback port.

See the package documentation (torvel_client.testing) for the user's view.
"""

from __future__ import annotations

import base64
import datetime
import json
import os
import tempfile
import threading
from collections import deque
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Iterable, Mapping
from urllib.parse import parse_qs

from ._example import UnsatisfiableSchema, example
from ._server import FakeServer, JSONValue, RecordedRequest, ScriptedResponse, parse_response

PROVIDERS = ("codex", "deepseek", "grok", "kimi", "meta")

#: A model name per provider that the simulator answers for (any id works).
MODELS = {
    "codex": "codex::gpt-5-codex",
    "deepseek": "deepseek::deepseek-chat",
    "grok": "grok::grok-code-fast-1",
    "kimi": "kimi::kimi-for-coding",
    "meta": "meta::muse-spark-1",
}

# Variables a provider reads; none of the caller's values may leak into a
# simulated run (a real API key would otherwise be sent to the simulator, or
# a real login refreshed).
_ISOLATED_PREFIXES = ("DEEPSEEK_", "KIMI_", "CODEX_", "GROK_", "OSTREL_", "VUV_", "TORVEL_")
_LOOPBACK = ("127.0.0.1", "localhost", "::1")

# Where each provider lives under the simulator's root, and its endpoints:
# (method, path below the provider's prefix) -> endpoint name.
_ROUTES: dict[str, dict[tuple[str, str], str]] = {
    "codex": {("POST", "/backend-api/codex/responses"): "inference",
              ("GET", "/backend-api/codex/models"): "models",
              ("GET", "/models.json"): "manifest",
              ("POST", "/auth/oauth/token"): "token"},
    "deepseek": {("POST", "/v1/responses"): "inference",
                 ("GET", "/v1/models"): "models"},
    "grok": {("POST", "/v1/responses"): "inference",
             ("GET", "/v1/models"): "models",
             ("GET", "/oauth/.well-known/openid-configuration"): "discovery",
             ("POST", "/oauth/token"): "token"},
    "kimi": {("POST", "/coding/v1/chat/completions"): "inference",
             ("GET", "/coding/v1/models"): "models",
             ("POST", "/api/oauth/token"): "token"},
    "meta": {("POST", "/v1/responses"): "inference",
             ("GET", "/v1/models"): "models",
             ("POST", "/muse-code/key"): "mint"},
}

ENDPOINTS = {provider: sorted(set(routes.values())) for provider, routes in _ROUTES.items()}

_SCHEMA_MESSAGE = "Return only JSON matching this JSON Schema: "


def isolation(home: os.PathLike[str] | str, environ: Mapping[str, str] | None = None) -> dict[str, str | None]:
    """The variables that point a process at `home` and away from every
    provider setting of the surrounding environment: a value to set, or None
    to remove. Applied by `Simulator`; usable with pytest's monkeypatch."""
    environ = os.environ if environ is None else environ
    home = Path(home)
    plan: dict[str, str | None] = {var: None for var in environ if var.startswith(_ISOLATED_PREFIXES)}
    plan.update({"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config")})
    for var in ("no_proxy", "NO_PROXY"):
        hosts = [h for h in environ.get(var, "").split(",") if h]
        plan[var] = ",".join(hosts + [h for h in _LOOPBACK if h not in hosts])
    return plan


_DEFAULT = object()


@dataclass(frozen=True)
class Reply:
    """One scripted answer of a simulated endpoint. Build with the class
    methods; `.repeat(n)` makes it answer n requests (0: every request)."""

    kind: str
    value: JSONValue = _DEFAULT
    literal: str | None = None
    usage: Mapping[str, JSONValue] | None = None
    status_code: int = 200
    body: str | None = None
    headers: tuple[tuple[str, str], ...] = ()
    delay: float = 0.0
    pieces: int = 2
    end: str = "complete"
    times: int = 1
    response: Mapping[str, JSONValue] | None = None

    @classmethod
    def answer(cls, *, usage: Mapping[str, JSONValue] | None = None) -> Reply:
        """The default answer: a value made from the request's schema."""
        return cls("answer", usage=usage)

    @classmethod
    def json(cls, value: JSONValue, *, usage: Mapping[str, JSONValue] | None = None) -> Reply:
        """The model answers `value` (for an auxiliary endpoint such as a
        token or minting endpoint: a 200 response with `value` as its body)."""
        return cls("answer", value=value, usage=usage)

    @classmethod
    def text(cls, text: str, *, usage: Mapping[str, JSONValue] | None = None) -> Reply:
        """The model answers this text verbatim (say, JSON that breaks the schema)."""
        return cls("answer", literal=text, usage=usage)

    @classmethod
    def status(cls, code: int, body: str | None = None, *, retry_after: float | None = None,
               headers: Mapping[str, str] | None = None) -> Reply:
        """An HTTP error: `code` with `body` (by default a provider-style
        JSON error) and, if given, a Retry-After header."""
        pairs = list((headers or {}).items())
        if retry_after is not None:
            pairs.append(("Retry-After", f"{retry_after:g}"))
        return cls("status", status_code=code, body=body, headers=tuple(pairs))

    @classmethod
    def reset(cls) -> Reply:
        """The connection is reset before any answer."""
        return cls("reset")

    @classmethod
    def silence(cls) -> Reply:
        """No answer at all: the connection stays open and quiet."""
        return cls("silence")

    @classmethod
    def slow(cls, value: JSONValue = _DEFAULT, *, delay: float, pieces: int = 4,
             usage: Mapping[str, JSONValue] | None = None) -> Reply:
        """The answer streamed in `pieces` parts, each after `delay` seconds
        of silence (a delay beyond the call's stall timeout ends the stream)."""
        return cls("answer", value=value, usage=usage, delay=delay, pieces=max(1, pieces))

    @classmethod
    def stall(cls, value: JSONValue = _DEFAULT) -> Reply:
        """The stream starts, sends part of the answer, then stays silent."""
        return cls("answer", value=value, end="stall")

    @classmethod
    def cut(cls, value: JSONValue = _DEFAULT) -> Reply:
        """The stream starts, sends part of the answer, then the connection is reset."""
        return cls("answer", value=value, end="cut")

    @classmethod
    def raw(cls, response: Mapping[str, JSONValue]) -> Reply:
        """A response in the low-level form of the underlying fake server
        (status, headers, body or chunks, delays, resets; see _server)."""
        parse_response(dict(response))  # fail at scripting time, not at request time
        return cls("raw", response=dict(response))

    def repeat(self, times: int) -> Reply:
        if not isinstance(times, int) or times < 0:
            raise ValueError(f"times must be a non-negative integer, got {times!r}")
        return replace(self, times=times)


@dataclass
class _Queued:
    """A scripted reply waiting in an endpoint's queue, with how many more
    requests it answers (0: every request)."""

    reply: Reply
    left: int


@dataclass
class SimRequest:
    """A request the simulator received."""

    provider: str | None
    endpoint: str | None
    method: str
    path: str
    query: str
    headers: list[tuple[str, str]]
    body: bytes
    connection: int = 0

    def header(self, name: str) -> str | None:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self) -> JSONValue:
        return json.loads(self.body)

    def form(self) -> dict[str, str]:
        """A form-encoded body (the OAuth endpoints') as a dict."""
        return {k: v[-1] for k, v in parse_qs(self.body.decode(errors="replace"), keep_blank_values=True).items()}


class Simulator:
    """Every provider's endpoints on a loopback port, with the process's
    environment and a throwaway home directory pointed at them.

        with Simulator() as sim:
            sim.script("kimi", [Reply.status(503), Reply.json({"name": "Ada"})])
            ... NativeClient().infer(...) with model "kimi::kimi-for-coding" ...
            assert len(sim.requests("kimi")) == 2

    Create the NativeClient inside the block: a client builds each provider's
    backend on first use, from the environment of that moment.
    """

    def __init__(self, home: os.PathLike[str] | str | None = None) -> None:
        self._given_home = Path(home) if home is not None else None
        self._tmp: tempfile.TemporaryDirectory[str] | None = None
        self._server: FakeServer | None = None
        self._saved: dict[str, str | None] | None = None
        self._lock = threading.Lock()
        self._queues: dict[tuple[str, str], deque[_Queued]] = {}
        self._tokens = 0
        self.home: Path = Path()
        self.env: dict[str, str | None] = {}

    # -- lifetime ---------------------------------------------------------

    @property
    def url(self) -> str:
        if self._server is None:
            raise RuntimeError("the simulator is not running")
        return self._server.url

    def base_url(self, provider: str) -> str:
        """The root under which the simulator serves `provider`."""
        _check_provider(provider)
        return f"{self.url}/{provider}"

    def start(self) -> Simulator:
        if self._server is not None:
            raise RuntimeError("the simulator is already running")
        if self._given_home is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="torvel-sim-")
            self.home = Path(self._tmp.name)
        else:
            self.home = self._given_home
            self.home.mkdir(parents=True, exist_ok=True)
        self._server = FakeServer(fallback=self._answer).start()
        try:
            self.env = self._environment()
            self._write_credentials()
        except BaseException:
            self._server.stop()
            self._server = None
            raise
        self._saved = {var: os.environ.get(var) for var in self.env}
        _apply(self.env)
        return self

    def stop(self) -> None:
        if self._saved is not None:
            _apply(self._saved)
            self._saved = None
        if self._server is not None:
            self._server.stop()
            self._server = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self) -> Simulator:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    async def __aenter__(self) -> Simulator:
        # The server runs on its own thread; starting it only waits for the bind.
        return self.start()

    async def __aexit__(self, *exc: object) -> None:
        self.stop()

    # -- scripting and inspection -----------------------------------------

    def script(self, provider: str, replies: Reply | Iterable[Reply], *, endpoint: str = "inference") -> None:
        """Queues replies for one provider's endpoint ("inference" by
        default; see ENDPOINTS for the others). Requests take them in order;
        when none is left the endpoint gives its default answer."""
        _check_provider(provider)
        if endpoint not in ENDPOINTS[provider]:
            raise ValueError(f"{provider} has no endpoint {endpoint!r}; expected one of "
                             f"{', '.join(ENDPOINTS[provider])}")
        items = [replies] if isinstance(replies, Reply) else list(replies)
        for r in items:
            if not isinstance(r, Reply):
                raise TypeError(f"script() takes Reply values, got {type(r).__name__}")
        with self._lock:
            queue = self._queues.setdefault((provider, endpoint), deque())
            queue.extend(_Queued(r, r.times) for r in items)

    def requests(self, provider: str | None = None, endpoint: str | None = None) -> list[SimRequest]:
        """The requests received, oldest first, optionally of one provider
        (and one of its endpoints). Headers are recorded as sent, secrets included."""
        if provider is not None:
            _check_provider(provider)
        out = []
        for r in self._running().requests():
            p, e = _route(r.method, r.path)
            if (provider is None or p == provider) and (endpoint is None or e == endpoint):
                out.append(SimRequest(p, e, r.method, r.path, r.query, list(r.headers), r.body, r.connection))
        return out

    def reset(self) -> None:
        """Forgets every queued reply and recorded request."""
        with self._lock:
            self._queues.clear()
        self._running().reset()

    def credentials_path(self, provider: str) -> Path | None:
        """The login file the simulator wrote for `provider` (deepseek has
        an API key in DEEPSEEK_API_KEY instead)."""
        _check_provider(provider)
        return self._login_files().get(provider)

    def expire(self, provider: str) -> None:
        """Makes the stored login of codex, grok or kimi stale, so that the
        next call refreshes it at the simulator's token endpoint."""
        _check_provider(provider)
        path = self.credentials_path(provider)
        if provider not in ("codex", "grok", "kimi") or path is None:
            raise ValueError(f"{provider} has no login that expires; expected codex, grok or kimi")
        document = json.loads(path.read_text())
        if provider == "codex":
            document["last_refresh"] = _rfc3339(-30 * 86400)
        elif provider == "grok":
            document["simulator"]["expires_at"] = _rfc3339(-3600)
        else:
            document["expires_at"] = 0
        _write_private(path, json.dumps(document, indent=2))

    # -- internals --------------------------------------------------------

    def _running(self) -> FakeServer:
        if self._server is None:
            raise RuntimeError("the simulator is not running")
        return self._server

    def _environment(self) -> dict[str, str | None]:
        home, url = self.home, self.url
        env = isolation(home)
        env.update({
            "XDG_DATA_HOME": str(home / ".local" / "share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_STATE_HOME": str(home / ".local" / "state"),
            "OSTREL_CONFIG_HOME": str(home / ".config" / "ostrel"),
            "CODEX_HOME": str(home / ".codex"),
            "TORVEL_CODEX_BASE_URL": f"{url}/codex/backend-api/codex",
            "TORVEL_CODEX_MODELS_MANIFEST_URL": f"{url}/codex/models.json",
            "TORVEL_OPENAI_AUTH_URL": f"{url}/codex/auth",
            "DEEPSEEK_API_KEY": "sk-simulator-deepseek",
            "TORVEL_DEEPSEEK_BASE_URL": f"{url}/deepseek/v1",
            "GROK_HOME": str(home / ".grok"),
            "TORVEL_GROK_BASE_URL": f"{url}/grok/v1",
            "TORVEL_XAI_OAUTH_ISSUER": f"{url}/grok/oauth",
            "KIMI_CODE_HOME": str(home / ".kimi-code"),
            "KIMI_CODE_BASE_URL": f"{url}/kimi/coding/v1",
            "KIMI_CODE_OAUTH_HOST": f"{url}/kimi",
            "TORVEL_META_API_BASE_URL": f"{url}/meta/v1",
            "VUV_MINT_BASE_URL": f"{url}/meta",
        })
        return env

    def _login_files(self) -> dict[str, Path]:
        """The login file of each provider that has one."""
        return {
            "codex": self.home / ".codex" / "auth.json",
            "grok": self.home / ".grok" / "auth.json",
            "kimi": self.home / ".kimi-code" / "credentials" / "kimi-code.json",
            "meta": self.home / ".config" / "muse" / "auth.json",
        }

    def _write_credentials(self) -> None:
        home = self.home
        (home / ".config" / "ostrel").mkdir(parents=True, exist_ok=True)
        logins = self._login_files()
        codex = logins["codex"]
        codex.parent.mkdir(parents=True, exist_ok=True)
        _write_private(codex, json.dumps({
            "auth_mode": "chatgpt",
            "tokens": {"id_token": "simulator-id-token", "access_token": _jwt("simulator-account"),
                       "refresh_token": "simulator-refresh-codex", "account_id": "simulator-account"},
            "last_refresh": _rfc3339(0),
        }, indent=2))
        grok = logins["grok"]
        grok.parent.mkdir(parents=True, exist_ok=True)
        _write_private(grok, json.dumps({"simulator": {
            "key": "simulator-grok-token", "auth_mode": "oidc", "user_id": "simulator-user",
            "email": "simulator@example.com", "refresh_token": "simulator-refresh-grok",
            "expires_at": _rfc3339(30 * 86400), "oidc_issuer": f"{self.url}/grok/oauth",
        }}, indent=2))
        kimi = logins["kimi"]
        kimi.parent.mkdir(parents=True, exist_ok=True)
        _write_private(kimi, json.dumps({
            "access_token": "simulator-kimi-token", "refresh_token": "simulator-refresh-kimi",
            "expires_at": int(datetime.datetime.now().timestamp()) + 30 * 86400, "scope": "kimi-code",
            "token_type": "Bearer", "expires_in": 900, "user_id": "simulator-user",
        }))
        (kimi.parent.parent / "device_id").write_text("simulator-device\n")
        meta = logins["meta"]
        meta.parent.mkdir(parents=True, exist_ok=True)
        _write_private(meta, json.dumps({"providers": {"meta": {"access_token": "simulator-meta-token",
                                                                  "refresh_token": "simulator-refresh-meta"}}}))

    def _take(self, provider: str, endpoint: str) -> Reply | None:
        with self._lock:
            queue = self._queues.get((provider, endpoint))
            if not queue:
                return None
            entry = queue[0]
            reply, left = entry.reply, entry.left
            if left == 1:
                queue.popleft()
            elif left > 1:
                entry.left = left - 1
            return reply

    def _answer(self, request: RecordedRequest) -> ScriptedResponse | None:
        """The fake server's fallback: what a provider endpoint answers."""
        provider, endpoint = _route(request.method, request.path)
        if provider is None or endpoint is None:
            return None
        reply = self._take(provider, endpoint)
        if endpoint == "inference":
            return parse_response(self._inference(provider, request, reply or Reply.answer()))
        answer = self._auxiliary(provider, endpoint, request, reply)
        return None if answer is None else parse_response(answer)

    def _inference(self, provider: str, request: RecordedRequest, reply: Reply) -> dict[str, JSONValue]:
        if reply.kind in ("status", "reset", "silence", "raw"):
            return _plain(reply)
        if reply.literal is not None:
            text = reply.literal
        elif reply.value is not _DEFAULT:
            text = json.dumps(reply.value)
        else:
            try:
                text = json.dumps(example(_request_schema(request)))
            except (UnsatisfiableSchema, LookupError, ValueError) as exc:
                return {"status": 400, "headers": {"Content-Type": "application/json"},
                        "json": {"error": {"type": "invalid_request_error", "message": (
                            f"torvel simulator: nothing scripted for {provider} and no default answer: {exc}; "
                            f"script one with sim.script({provider!r}, [Reply.json(...)])")}}}
        usage = reply.usage
        return _stream(provider, text, usage, request, reply)

    def _auxiliary(self, provider: str, endpoint: str, request: RecordedRequest,
                   reply: Reply | None) -> dict[str, JSONValue] | None:
        if reply is not None and reply.kind != "answer":
            return _plain(reply)
        if reply is not None and reply.literal is not None:
            return {"headers": {"Content-Type": "application/json"}, "body": reply.literal}
        if reply is not None and reply.value is not _DEFAULT:
            return {"json": reply.value}
        with self._lock:
            self._tokens += 1
            n = self._tokens
        if endpoint == "token" and provider == "codex":
            form = parse_qs(request.body.decode(errors="replace"))
            if form.get("grant_type", [""])[0] == "refresh_token":
                return {"json": {"access_token": _jwt("simulator-account", n), "id_token": f"simulator-id-{n}",
                                 "refresh_token": f"simulator-refresh-codex-{n}"}}
            return {"json": {"access_token": f"sk-simulator-{n}"}}
        if endpoint == "token":
            return {"json": {"access_token": f"simulator-{provider}-token-{n}",
                             "refresh_token": f"simulator-refresh-{provider}-{n}", "expires_in": 3600}}
        if endpoint == "discovery":
            issuer = f"http://{request.header('host')}/grok/oauth"
            return {"json": {"issuer": issuer, "token_endpoint": issuer + "/token"}}
        if endpoint == "mint":
            return {"json": {"api_key": f"simulator-meta-key-{n}", "expires_in": 3600}}
        # Model listings and the Codex manifest are answered only when scripted;
        # the module treats their absence as it would a failed discovery.
        return None


def _check_provider(provider: str) -> None:
    if provider not in PROVIDERS:
        raise ValueError(f"unknown provider {provider!r}; expected one of {', '.join(PROVIDERS)}")


def _route(method: str, path: str) -> tuple[str | None, str | None]:
    provider, _, rest = path.lstrip("/").partition("/")
    routes = _ROUTES.get(provider)
    if routes is None:
        return None, None
    endpoint = routes.get((method, "/" + rest.rstrip("/")))
    return (provider, endpoint) if endpoint else (None, None)


def _apply(plan: Mapping[str, str | None]) -> None:
    for var, value in plan.items():
        if value is None:
            os.environ.pop(var, None)
        else:
            os.environ[var] = value


def _rfc3339(seconds_from_now: float) -> str:
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return moment.replace(microsecond=0).isoformat().replace("+00:00", "Z")


def _b64url(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def _jwt(account: str, serial: int = 0) -> str:
    """An unsigned token with the ChatGPT account claim the Codex login carries."""
    claims = {"sub": f"simulator-{serial}", "https://api.openai.com/auth": {"chatgpt_account_id": account}}
    return f"{_b64url(b'{}')}.{_b64url(json.dumps(claims).encode())}.simulator"


def _write_private(path: Path, text: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def _plain(reply: Reply) -> dict[str, JSONValue]:
    if reply.kind == "raw":
        out = dict(reply.response or {})
        for routing in ("method", "path", "times"):
            out.pop(routing, None)
        return out
    if reply.kind == "reset":
        return {"reset": True}
    if reply.kind == "silence":
        return {"silence": True}
    headers = list(reply.headers)
    if reply.body is None:
        phrase = _phrase(reply.status_code)
        body = json.dumps({"error": {"message": f"simulated {reply.status_code} {phrase}",
                                     "type": "simulated_error", "code": reply.status_code}})
        headers.append(("Content-Type", "application/json"))
    else:
        body = reply.body
    return {"status": reply.status_code, "headers": headers, "body": body}


def _phrase(code: int) -> str:
    import http

    try:
        return http.HTTPStatus(code).phrase
    except ValueError:
        return "Unknown"


def _request_schema(request: RecordedRequest) -> JSONValue:
    """The JSON Schema the request asks the answer to satisfy: the native
    structured-output format, else the schema message the module appends
    for a backend without one."""
    body = json.loads(request.body)
    text_format = (body.get("text") or {}).get("format") if isinstance(body.get("text"), dict) else None
    if isinstance(text_format, dict) and isinstance(text_format.get("schema"), dict):
        return text_format["schema"]
    response_format = body.get("response_format")
    if isinstance(response_format, dict) and isinstance(response_format.get("json_schema"), dict):
        schema = response_format["json_schema"].get("schema")
        if isinstance(schema, dict):
            return schema
    found = [s for s in _strings(body) if s.startswith(_SCHEMA_MESSAGE)]
    if not found:
        raise LookupError("the request names no JSON Schema for the answer")
    schema, _ = json.JSONDecoder().raw_decode(found[-1][len(_SCHEMA_MESSAGE):])
    return schema


def _strings(value: JSONValue) -> Iterable[str]:
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from _strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from _strings(v)


def _split(text: str, pieces: int) -> list[str]:
    pieces = max(1, min(pieces, len(text) or 1))
    size, extra = divmod(len(text), pieces)
    out, at = [], 0
    for i in range(pieces):
        n = size + (1 if i < extra else 0)
        out.append(text[at:at + n])
        at += n
    return out


def _stream(provider: str, text: str, usage: Mapping[str, JSONValue] | None, request: RecordedRequest,
            reply: Reply) -> dict[str, JSONValue]:
    """The answer as the provider streams it: Chat Completions chunks for
    kimi, Responses API events for the others."""
    prompt_tokens = max(1, len(request.body) // 4)
    answer_tokens = max(1, len(text) // 4)
    parts = _split(text, 2 if reply.end != "complete" else reply.pieces)
    if reply.end != "complete":
        parts = parts[:1]
    if provider == "kimi":
        events = [{"choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]}]
        events += [{"choices": [{"index": 0, "delta": {"content": p}}]} for p in parts]
        tail = [{"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
                {"choices": [], "usage": dict(usage) if usage is not None else
                 {"prompt_tokens": prompt_tokens, "completion_tokens": answer_tokens,
                  "total_tokens": prompt_tokens + answer_tokens}}]
        lines = [f"data: {json.dumps(e)}\n\n" for e in events]
        end = [f"data: {json.dumps(e)}\n\n" for e in tail] + ["data: [DONE]\n\n"]
    else:
        rid = f"resp_simulator_{len(request.body)}"
        lines = [f"data: {json.dumps({'type': 'response.created', 'response': {'id': rid}})}\n\n"]
        lines += [f"data: {json.dumps({'type': 'response.output_text.delta', 'delta': p})}\n\n" for p in parts]
        done = {"type": "response.completed", "response": {
            "id": rid, "usage": dict(usage) if usage is not None else
            {"input_tokens": prompt_tokens, "output_tokens": answer_tokens,
             "total_tokens": prompt_tokens + answer_tokens}}}
        end = [f"data: {json.dumps(done)}\n\n"]
    chunks: list[JSONValue] = []
    # The first line (created / role) goes out at once; each text piece waits `delay`.
    chunks.append(lines[0])
    for line in lines[1:]:
        chunks.append({"data": line, "delay_ms": reply.delay * 1000} if reply.delay else line)
    if reply.end == "stall":
        chunks.append({"silence": True})
    elif reply.end == "cut":
        chunks.append({"reset": True})
    else:
        chunks += end
    return {"headers": {"Content-Type": "text/event-stream", "Cache-Control": "no-cache"},
            "chunked": True, "chunks": chunks}
