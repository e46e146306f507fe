"""NativeClient.list_models: one provider's catalogue as JSON text, fetched
over loopback from the fake server with that provider's credentials."""

import asyncio
import datetime
import json

import pytest

from fake_server import FakeServer
from torvel_client._native import NativeClient, NativeError

MODEL_KEYS = ["id", "context_window", "pricing", "reasoning_levels", "default_reasoning_effort", "service_tiers",
              "supports_image_input"]


@pytest.fixture
def server(isolated_home, monkeypatch):
    with FakeServer() as s:
        yield s


def kimi_setup(server, monkeypatch, home):
    monkeypatch.setenv("KIMI_CODE_BASE_URL", server.url + "/coding/v1/")
    monkeypatch.setenv("KIMI_API_KEY", "sk-kimi-list")
    server.script({"method": "GET", "path": "/coding/v1/models", "json": {"data": [
        {"id": "kimi-for-coding", "context_length": 262144, "supports_image_in": True,
         "pricing": {"prompt": "0.000002", "completion": "0.000008"},
         "think_efforts": {"support": True, "valid_efforts": ["low", "high"], "default_effort": "high"}},
        {"id": "kimi-plain", "supports_image_in": False},
    ]}})
    return "sk-kimi-list"


def deepseek_setup(server, monkeypatch, home):
    monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url)
    monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-deepseek-list")
    server.script({"method": "GET", "path": "/v1/models",
                   "json": {"object": "list", "data": [{"id": "deepseek-chat"}, {"id": "deepseek-reasoner"}]}})
    return "sk-deepseek-list"


def codex_setup(server, monkeypatch, home):
    codex_home = home / "codex"
    codex_home.mkdir()
    now = datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")
    (codex_home / "auth.json").write_text(json.dumps({
        "auth_mode": "chatgpt", "OPENAI_API_KEY": None,
        "tokens": {"id_token": "id", "access_token": "codex-access-list", "refresh_token": "r", "account_id": "acct"},
        "last_refresh": now}))
    monkeypatch.setenv("CODEX_HOME", str(codex_home))
    monkeypatch.setenv("TORVEL_CODEX_BASE_URL", server.url + "/backend-api/codex")
    monkeypatch.setenv("TORVEL_CODEX_MODELS_MANIFEST_URL", server.url + "/models.json")
    monkeypatch.setenv("TORVEL_OPENAI_AUTH_URL", server.url)
    # No manifest: discovery falls back to its fixed client version and says so.
    server.script({"method": "GET", "path": "/models.json", "status": 404, "body": "gone"},
                  {"method": "GET", "path": "/backend-api/codex/models", "json": {"models": [
                      {"slug": "gpt-5-codex", "visibility": "list", "default_reasoning_level": "medium",
                       "supported_reasoning_levels": [{"effort": "low", "description": "Fast"},
                                                      {"effort": "medium", "description": ""}],
                       "service_tiers": [{"id": "flex", "name": "Flex", "description": "Cheaper, slower"}]}]}})
    return "codex-access-list"


CATALOGUES = [
    pytest.param("kimi", kimi_setup, [
        {"id": "kimi-for-coding", "context_window": 262144, "pricing": {"prompt": 0.000002, "completion": 0.000008},
         "reasoning_levels": [{"effort": "low", "description": "Kimi thinking effort: low"},
                              {"effort": "high", "description": "Kimi thinking effort: high"}],
         "default_reasoning_effort": "high", "service_tiers": [], "supports_image_input": True},
        {"id": "kimi-plain", "reasoning_levels": [], "service_tiers": [], "supports_image_input": False},
    ], [], id="kimi: every field the catalogue gives"),
    pytest.param("deepseek", deepseek_setup, [
        {"id": "deepseek-chat", "reasoning_levels": [], "service_tiers": [], "supports_image_input": None},
        {"id": "deepseek-reasoner", "reasoning_levels": [], "service_tiers": [], "supports_image_input": None},
    ], [], id="deepseek: ids only, image support unknown"),
    pytest.param("codex", codex_setup, [
        {"id": "gpt-5-codex", "reasoning_levels": [{"effort": "low", "description": "Fast"},
                                                   {"effort": "medium", "description": ""}],
         "default_reasoning_effort": "medium",
         "service_tiers": [{"id": "flex", "name": "Flex", "description": "Cheaper, slower"}],
         "supports_image_input": None},
    ], ["Codex: Could not fetch Codex models manifest; using fallback client_version 0.144.0."],
        id="codex: tiers, levels and a discovery notice"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("source, setup, models, notices", CATALOGUES)
async def test_catalogue_of_each_provider(server, monkeypatch, isolated_home, source, setup, models, notices):
    secret = setup(server, monkeypatch, isolated_home)
    client = NativeClient()
    text = await client.list_models(source)
    answer = json.loads(text)
    assert text == json.dumps(answer, separators=(",", ":"), ensure_ascii=False)  # compact
    assert list(answer) == ["source", "models", "notices"]
    assert answer["source"] == source
    assert answer["models"] == models
    for entry in answer["models"]:
        # Members in the record's order; absent optional members left out.
        assert list(entry) == [k for k in MODEL_KEYS if k in entry]
    assert answer["notices"] == notices
    assert secret not in text
    listed = [r for r in server.requests() if r.method == "GET" and r.path.endswith("/models")]
    assert len(listed) == 1
    assert listed[0].header("authorization") == f"Bearer {secret}"


FAILURES = [
    pytest.param("openai", None, "InvalidRequest",
                 'unsupported inference provider "openai"; expected codex, meta, kimi, grok, or deepseek',
                 id="unknown source"),
    pytest.param("", None, "InvalidRequest",
                 'unsupported inference provider ""; expected codex, meta, kimi, grok, or deepseek',
                 id="empty source"),
    pytest.param("deepseek", {"status": 401, "json": {"error": {"message": "bad key sk-deepseek-list"}}},
                 "Authentication", "model discovery failed (HTTP 401 Unauthorized)", id="listing refused"),
    pytest.param("deepseek", {"json": {"data": "not a list"}}, "Provider", "failed to parse models response",
                 id="listing of the wrong shape"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("source, listing, kind, message", FAILURES)
async def test_failures_come_through_the_future(server, monkeypatch, isolated_home, source, listing, kind, message):
    deepseek_key = "sk-deepseek-list"
    monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url)
    monkeypatch.setenv("DEEPSEEK_API_KEY", deepseek_key)
    if listing is not None:
        server.script(dict(listing, method="GET", path="/v1/models"))
    future = NativeClient().list_models(source)
    assert isinstance(future, asyncio.Future)
    with pytest.raises(NativeError) as info:
        await future
    assert info.value.args == (kind, message)
    assert deepseek_key not in " ".join(getattr(info.value, "__notes__", []))


@pytest.mark.asyncio
async def test_missing_credentials_are_an_authentication_failure(server, isolated_home):
    with pytest.raises(NativeError) as info:
        await NativeClient().list_models("deepseek")
    assert info.value.args[0] == "Authentication"
    assert server.requests() == []


@pytest.mark.asyncio
async def test_close_ends_a_listing_in_flight_and_refuses_later_ones(server, monkeypatch):
    monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url)
    monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-x")
    server.script({"method": "GET", "path": "/v1/models", "silence": True})
    client = NativeClient()
    in_flight = client.list_models("deepseek")
    await asyncio.sleep(0.3)
    client.close()
    for future in (in_flight, client.list_models("deepseek")):
        with pytest.raises(NativeError) as info:
            await future
        assert info.value.args == ("Cancelled", "client closed")
    assert len(server.requests()) == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("source", [5, None, b"kimi"])
async def test_source_must_be_str(source):
    with pytest.raises(TypeError, match=f"list_models\\(\\) argument 'source' must be str, not {type(source).__name__}"):
        NativeClient().list_models(source)
