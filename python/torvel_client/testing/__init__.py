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

| reply | what the module sees | NativeError kind once retries are spent |
|---|---|---|
| Reply.json(value) / Reply.text(text) / Reply.answer() | a streamed answer | (success; "StructuredOutput" if it never fits the schema) |
| Reply.status(401 or 403) | an HTTP error | "Authentication" |
| Reply.status(429 / 5xx, retry_after=...) | an HTTP error, retried with backoff | "RateLimited" / "Transport" |
| Reply.status(400, "...maximum context length...") | an HTTP error | "ContextLength" |
| Reply.status(400) | an HTTP error | "Provider" |
| Reply.reset() / Reply.cut() | a dropped connection, before or during the stream | "Transport" |
| Reply.silence() / Reply.stall() / Reply.slow(delay=...) | no headers / a stream that stops / pauses | "Transport" (past idle_timeout / stall_timeout), or "Timeout" at the call's deadline |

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
