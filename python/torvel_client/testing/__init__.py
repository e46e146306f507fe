"""Offline testing: a simulator of every provider on a loopback port.

    from torvel_client import NativeClient
    from torvel_client.testing import Reply, Simulator

    with Simulator() as sim:
        sim.script("deepseek", [Reply.status(401)])
        ... await NativeClient().infer(envelope) -> NativeError("Authentication", ...)
        sim.requests("deepseek")[0].header("authorization")  # "Bearer sk-simulator-deepseek"

`Simulator` serves the dialect of each provider (Chat Completions for kimi,
the Responses API for codex, deepseek, grok and meta) together with their
OAuth refresh, discovery and key-minting endpoints. While it runs, the
process environment points every provider at it and at a throwaway home
directory holding a fresh login for codex, grok, kimi and meta and an API key
for deepseek; leaving the block restores every variable it changed. Create
the `NativeClient` inside the block.

Unscripted inference requests get a default answer: a value made from the
request's JSON Schema (types, required members, enums, bounds, $ref, ...).
A schema it cannot satisfy (a `pattern`, `not`) gets an HTTP 400 naming the
reason, which reaches Python as NativeError("Provider", ...).

Scripted replies (`sim.script(provider, [...])`, taken in order):

| reply | what the module sees | NativeError once retries are spent |
|---|---|---|
| Reply.json(value) / Reply.text(text) / Reply.answer() | a streamed answer | none; "StructuredOutput" if it never fits the schema |
| Reply.status(401) | an HTTP error (codex, grok and meta renew their credentials once) | "Authentication" |
| Reply.status(400, "...maximum context length...") | an HTTP error quoting the body | "ContextLength" (deepseek and meta do not quote bodies: "Provider") |
| Reply.status(400) | an HTTP error | "Provider" |
| Reply.status(429, "...-tpd:...") | a daily quota spent (after the send loop's 4 attempts) | "RateLimited" |
| Reply.status(429 or 5xx, retry_after=...) | retried by the send loop (4 attempts), then by the call with backoff of up to 45 s | "RateLimited" / "Transport" after minutes: bound the test with a short `timeout` ("Timeout") |
| Reply.reset() | no connection, 4 attempts | "Provider" ("error sending request for url (...)") |
| Reply.silence() | no response headers within idle_timeout, 4 attempts | "Provider" ("request produced no response headers within ...") |
| Reply.stall() / Reply.slow(delay > stall_timeout) | a stream that stops, retried 4 times | "Transport" ("... stalled mid-stream ...") |
| Reply.cut() | a stream cut short by a reset, retried 4 times | "Provider" ("... stream read error") |

A reply used once is retried past: Reply.status(503) or Reply.reset() followed
by an answer ends in that answer after two requests.

`.repeat(n)` makes a reply answer n requests (0: all). The module retries
transient failures (4 HTTP attempts per try, several tries per call), so a
failure meant to end a call should repeat; a short `timeout` in the envelope
bounds how long a test waits.

The pytest plugin of this package provides the fixture `torvel_simulator`
(a running Simulator) to every test once the package is installed.
"""

from ._simulator import ENDPOINTS, MODELS, PROVIDERS, Reply, Simulator, SimRequest, isolation
from ._example import UnsatisfiableSchema, example
from ._server import FakeServer, ScriptError

__all__ = ["ENDPOINTS", "MODELS", "PROVIDERS", "FakeServer", "Reply", "ScriptError", "SimRequest", "Simulator",
           "UnsatisfiableSchema", "example", "isolation"]
