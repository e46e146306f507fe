"""Structured inference end to end through the installed package: the typed
client takes a pydantic model and hands back an instance of it.

The providers are played by the package's offline simulator on loopback
(torvel_client.testing; this machine has no route to the real APIs): it
streams answers exactly as the DeepSeek Responses API and the Kimi Code Chat
Completions API do, as the ChatGPT Codex backend and the OpenAI token
endpoint do for a stale Codex login, as the Grok chat proxy and the xAI
issuer do for an expired Grok login, and as Meta's key-minting endpoint and
Responses API do for a "muse" login. The first DeepSeek answer misses a
required member, so the call goes through a validation round: the model is
shown its errors and answers again. A Kimi answer of HTTP 400 for a context
that is too long comes back as its own exception class.
"""

import asyncio
import json

from pydantic import BaseModel

from torvel_client import (Client, ContextLengthError, SystemMessage, TorvelError, UserMessage,
                           __version__)
from torvel_client.testing import MODELS, Reply, Simulator


class Person(BaseModel):
    """The structured answer: the schema sent to the provider comes from this model."""

    name: str
    born: int
    city: str


MESSAGES = [
    SystemMessage("Extract the person described by the user."),
    UserMessage("Ada Lovelace was born in 1815 in London."),
]

ADA = {"name": "Ada Lovelace", "born": 1815, "city": "London"}


async def run(client, model, **settings):
    try:
        result = await client.infer(model, MESSAGES, response_model=Person, timeout=60,
                                    idle_timeout=20, stall_timeout=20, validation_retries=2,
                                    **settings)
    except TorvelError as e:
        print(f"{model}: {type(e).__name__}: {e.message}")
        return
    print(f"{model}: output {result.output!r}")
    print(f"{model}: usage  {result.usage}")


async def main():
    print(f"torvel_client {__version__}")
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
        async with Client() as client:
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
            # A conversation too long for the model: the failure comes back as its own class.
            sim.script("kimi", [Reply.status(400, json.dumps({"error": {
                "message": "this request exceeds the model's maximum context length",
                "type": "invalid_request_error"}}))])
            try:
                await client.infer(MODELS["kimi"], MESSAGES, response_model=Person, timeout=60)
            except ContextLengthError as e:
                print(f"kimi: caught {type(e).__name__} ({e.kind}): {e.message}")
        rounds = len(sim.requests("deepseek", "inference"))
        print(f"deepseek requests sent: {rounds} (one validation round)")
        # Nothing scripted: the simulator makes an answer from the request's schema.
        async with Client() as client:
            await run(client, MODELS["kimi"])


if __name__ == "__main__":
    asyncio.run(main())
