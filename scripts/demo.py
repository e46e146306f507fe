"""Structured inference end to end through the installed extension.

The providers are played by the package's offline simulator on loopback
(torvel_client.testing; this machine has no route to the real APIs): it
streams answers exactly as the DeepSeek Responses API and the Kimi Code Chat
Completions API do, as the ChatGPT Codex backend and the OpenAI token
endpoint do for a stale Codex login, as the Grok chat proxy and the xAI
issuer do for an expired Grok login, and as Meta's key-minting endpoint and
Responses API do for a "muse" login. The first DeepSeek answer misses a
required member, so the call goes through a validation round: the model is
shown its errors and answers again.
"""

import asyncio
import json

from torvel_client import NativeClient, NativeError, __version__
from torvel_client.testing import MODELS, Reply, Simulator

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

ADA = {"name": "Ada Lovelace", "born": 1815, "city": "London"}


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
    # A throwaway home with a login per provider; nothing of the real home
    # directory or environment is read, and every variable comes back after.
    with Simulator() as sim:
        sim.script("deepseek", [
            Reply.json({"name": "Ada Lovelace", "born": 1815}, usage={"input_tokens": 120, "output_tokens": 14}),
            Reply.json(ADA, usage={"input_tokens": 210, "output_tokens": 19,
                                   "input_tokens_details": {"cached_tokens": 96},
                                   "output_tokens_details": {"reasoning_tokens": 5}}),
        ])
        sim.script("kimi", [Reply.json(ADA, usage={"prompt_tokens": 120, "completion_tokens": 18,
                                                   "prompt_tokens_details": {"cached_tokens": 64}})])
        for provider in ("grok", "meta", "codex"):
            sim.script(provider, [Reply.json(ADA)])
        # Logins past their refresh point: the first call of each refreshes it.
        sim.expire("codex")
        sim.expire("grok")
        client = NativeClient()
        try:
            await run(client, MODELS["deepseek"], reasoning_effort="high")
            await run(client, MODELS["kimi"])
            await run(client, MODELS["grok"])
            grok_store = json.loads(sim.credentials_path("grok").read_text())["simulator"]
            print(f"grok: token requests: {len(sim.requests('grok', 'token'))}; "
                  f"the store's token now expires at {grok_store['expires_at']}")
            await run(client, MODELS["meta"])
            print(f"meta: keys minted: {len(sim.requests('meta', 'mint'))}")
            await run(client, MODELS["codex"])
            codex_login = json.loads(sim.credentials_path("codex").read_text())
            print(f"codex auth.json refreshed: last_refresh {codex_login['last_refresh']}")
        finally:
            client.close()
        rounds = len(sim.requests("deepseek", "inference"))
        print(f"deepseek requests sent: {rounds} (one validation round)")
        # Nothing scripted: the simulator makes an answer from the request's schema.
        await run(NativeClient(), MODELS["kimi"])


if __name__ == "__main__":
    asyncio.run(main())
