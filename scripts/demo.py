"""Structured inference end to end through the installed extension.

The providers are played by the project's fake server on loopback (this
machine has no route to the real APIs): it streams answers exactly as the
DeepSeek Responses API and the Kimi Code Chat Completions API do, as the
ChatGPT Codex backend and the OpenAI token endpoint do for a stale Codex
login, as the Grok chat proxy and the xAI issuer do for an expired Grok
login, and as Meta's key-minting endpoint and Responses API do for a "muse"
login. The
first DeepSeek answer misses a required member, so the call goes through a
validation round: the model is shown its errors and answers again.
"""

import asyncio
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fakes"))

from fake_server import FakeServer  # noqa: E402
from torvel_client import NativeClient, NativeError, __version__  # noqa: E402

ENVELOPE = {
    "request": {
        "messages": [
            {"role": "system", "content": "Extract the person described by the user."},
            {"role": "user", "content": "Ada Lovelace was born in 1815 in London."},
        ],
        "schema_name": "person",
        "schema": {
            "type": "object",
            "properties": {
                "name": {"type": "string"},
                "born": {"type": "integer"},
                "city": {"type": "string"},
            },
            "required": ["name", "born", "city"],
            "additionalProperties": False,
        },
    },
    "timeout": 60,
    "idle_timeout": 20,
    "stall_timeout": 20,
    "validation_retries": 2,
}


def deepseek_answer(text, usage):
    events = [
        {"type": "response.created", "response": {"id": "resp_demo"}},
        {"type": "response.output_text.delta", "delta": text[:20]},
        {"type": "response.output_text.delta", "delta": text[20:]},
        {"type": "response.completed", "response": {"id": "resp_demo", "usage": usage}},
    ]
    return {"method": "POST", "path": "/responses", "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


def kimi_answer(text, usage):
    chunks = [{"choices": [{"delta": {"content": text[:12]}}]},
              {"choices": [{"delta": {"content": text[12:]}, "finish_reason": "stop"}]},
              {"choices": [], "usage": usage}]
    return {"method": "POST", "path": "/coding/v1/chat/completions",
            "headers": {"Content-Type": "text/event-stream"}, "chunked": True,
            "chunks": [f"data: {json.dumps(c)}\n\n" for c in chunks] + ["data: [DONE]\n\n"]}


def stale_codex_login(home, server):
    """A Codex ChatGPT login last refreshed nine days ago, so the first call
    refreshes it at the (fake) OpenAI token endpoint before answering."""
    import base64
    import datetime

    def b64(raw):
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

    claim = {"https://api.openai.com/auth": {"chatgpt_account_id": "acct-demo"}}
    fresh_access = f"{b64(b'{}')}.{b64(json.dumps(claim).encode())}.sig"
    codex_home = os.path.join(home, ".codex")
    os.makedirs(codex_home, exist_ok=True)
    stale = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=9)
    with open(os.path.join(codex_home, "auth.json"), "w") as f:
        json.dump({"auth_mode": "chatgpt", "last_refresh": stale.isoformat().replace("+00:00", "Z"),
                   "tokens": {"id_token": "id-old", "access_token": "access-old", "refresh_token": "refresh-old",
                              "account_id": "acct-demo"}}, f)
    os.environ.update({
        "CODEX_HOME": codex_home,
        "TORVEL_CODEX_BASE_URL": server.url + "/backend-api/codex",
        "TORVEL_OPENAI_AUTH_URL": server.url,
        "TORVEL_CODEX_MODELS_MANIFEST_URL": server.url + "/models.json",
    })
    answer = deepseek_answer('{"name": "Ada Lovelace", "born": 1815, "city": "London"}',
                             {"input_tokens": 130, "output_tokens": 16})
    server.script(
        {"method": "POST", "path": "/oauth/token",
         "json": {"access_token": fresh_access, "id_token": "id-new", "refresh_token": "refresh-new"}},
        {"method": "POST", "path": "/oauth/token", "json": {"access_token": "sk-exchanged"}},
        dict(answer, path="/backend-api/codex/responses"),
    )
    return os.path.join(codex_home, "auth.json")


def script_meta(server, home):
    """The "muse" tool's login, Meta's key-minting endpoint and one streamed
    answer; the key is minted from the access token on the first call."""
    auth = os.path.join(home, ".config", "muse", "auth.json")
    os.makedirs(os.path.dirname(auth), exist_ok=True)
    with open(auth, "w") as f:
        json.dump({"providers": {"meta": {"access_token": "muse-demo-token"}}}, f)
    os.environ.update({"TORVEL_META_API_BASE_URL": server.url + "/v1", "VUV_MINT_BASE_URL": server.url})
    text = '{"name": "Ada Lovelace", "born": 1815, "city": "London"}'
    events = [{"type": "response.output_text.delta", "delta": text},
              {"type": "response.completed", "response": {"usage": {"input_tokens": 150, "output_tokens": 17}}}]
    server.script(
        {"method": "POST", "path": "/muse-code/key", "json": {"api_key": "meta-demo-key"}},
        {"method": "POST", "path": "/v1/responses", "headers": {"Content-Type": "text/event-stream"},
         "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]},
    )


async def run(client, model, **overrides):
    raw = json.dumps(dict(ENVELOPE, model=model, **overrides))
    try:
        result = json.loads(await client.infer(raw))
    except NativeError as e:
        kind, message = e.args
        print(f"{model}: NativeError({kind!r}, {message!r})")
        return
    print(f"{model}: output {json.dumps(result['output'])}")
    print(f"{model}: usage  {json.dumps(result['usage'])}")


async def run_grok(client, server, home):
    """Grok with a login whose access token has expired: the module refreshes
    it at the (fake) xAI issuer under the store's lock file, then answers."""
    grok_home = os.path.join(home, ".grok")
    os.makedirs(grok_home)
    os.environ.update({"GROK_HOME": grok_home, "TORVEL_GROK_BASE_URL": server.url + "/grok/v1",
                       "TORVEL_XAI_OAUTH_ISSUER": server.url + "/xai"})
    store = os.path.join(grok_home, "auth.json")
    with open(store, "w") as f:
        json.dump({"demo-login": {"key": "expired-token", "auth_mode": "oidc", "user_id": "user-demo",
                                  "refresh_token": "refresh-demo", "expires_at": "2020-01-01T00:00:00Z",
                                  "oidc_issuer": server.url + "/xai"}}, f)
    text = '{"name": "Ada Lovelace", "born": 1815, "city": "London"}'
    events = [{"type": "response.output_text.delta", "delta": text},
              {"type": "response.completed",
               "response": {"id": "resp_grok", "usage": {"input_tokens": 150, "output_tokens": 21}}}]
    server.script(
        {"method": "GET", "path": "/xai/.well-known/openid-configuration",
         "json": {"token_endpoint": server.url + "/xai/oauth2/token"}},
        {"method": "POST", "path": "/xai/oauth2/token",
         "json": {"access_token": "fresh-token", "refresh_token": "refresh-demo-2", "expires_in": 21600}},
        {"method": "POST", "path": "/grok/v1/responses", "headers": {"Content-Type": "text/event-stream"},
         "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]},
    )
    await run(client, "grok::grok-code-fast-1")
    with open(store) as f:
        entry = json.load(f)["demo-login"]
    refreshes = sum(1 for r in server.requests() if r.path == "/xai/oauth2/token")
    print(f"grok: token requests: {refreshes}; the store's token now expires at {entry['expires_at']}")


async def main():
    print(f"torvel_client._native {__version__}")
    with FakeServer() as server, tempfile.TemporaryDirectory() as home:
        # Only the fake server's endpoints and throwaway keys; nothing from
        # the real home directory is read.
        os.environ.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "TORVEL_DEEPSEEK_BASE_URL": server.url,
            "DEEPSEEK_API_KEY": "sk-demo",
            "KIMI_CODE_BASE_URL": server.url + "/coding/v1",
            "KIMI_API_KEY": "kimi-demo",
            "no_proxy": "127.0.0.1,localhost",
        })
        server.script(
            deepseek_answer('{"name": "Ada Lovelace", "born": 1815}', {"input_tokens": 120, "output_tokens": 14}),
            deepseek_answer('{"name": "Ada Lovelace", "born": 1815, "city": "London"}',
                            {"input_tokens": 210, "output_tokens": 19,
                             "input_tokens_details": {"cached_tokens": 96},
                             "output_tokens_details": {"reasoning_tokens": 5}}),
            kimi_answer('{"name": "Ada Lovelace", "born": 1815, "city": "London"}',
                        {"prompt_tokens": 120, "completion_tokens": 18,
                         "prompt_tokens_details": {"cached_tokens": 64}}),
        )
        script_meta(server, home)
        client = NativeClient()
        try:
            await run(client, "deepseek::deepseek-chat", reasoning_effort="high")
            await run(client, "kimi::kimi-for-coding")
            auth = stale_codex_login(home, server)
            await run_grok(client, server, home)
            await run(client, "meta::muse-spark-1")
            await run(client, "codex::gpt-5-codex")
            with open(auth) as f:
                print(f"codex auth.json refreshed: last_refresh {json.load(f)['last_refresh']}")
        finally:
            client.close()
        rounds = sum(1 for r in server.requests() if r.path == "/responses")
        print(f"deepseek requests sent: {rounds} (one validation round)")


if __name__ == "__main__":
    asyncio.run(main())
