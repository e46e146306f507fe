"""Structured inference end to end through the installed extension.

The providers are played by the project's fake server on loopback (this
machine has no route to the real APIs): it streams answers exactly as the
DeepSeek Responses API and the Kimi Code Chat Completions API do, and as
Meta's key-minting endpoint and Responses API do for a "muse" login. The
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
            await run(client, "meta::muse-spark-1")
            await run(client, "codex::gpt-5-codex")
        finally:
            client.close()
        rounds = sum(1 for r in server.requests() if r.path == "/responses")
        print(f"deepseek requests sent: {rounds} (one validation round)")


if __name__ == "__main__":
    asyncio.run(main())
