#!/usr/bin/env python3
"""How results reach the event loop under load: N concurrent calls against
the loopback fake provider, counting the loop callbacks other threads
scheduled (each one is also one acquisition of the interpreter lock by the
delivery thread) against the number of results.

    PYTHONPATH=<stage> python bench/delivery_batches.py [--calls 500 2000]

A delivery per result would print callbacks == results.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fakes"))

from fake_server import FakeServer  # noqa: E402
from torvel_client._native import NativeClient  # noqa: E402


class CountingLoop(asyncio.SelectorEventLoop):
    def __init__(self) -> None:
        super().__init__()
        self.from_other_threads = 0

    def call_soon_threadsafe(self, *args, **kwargs):
        self.from_other_threads += 1
        return super().call_soon_threadsafe(*args, **kwargs)


def answer() -> dict:
    events = [{"type": "response.output_text.delta", "delta": "{}"},
              {"type": "response.completed", "response": {"usage": {}}}]
    return {"method": "POST", "path": "/responses", "times": 0, "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


ENVELOPE = json.dumps({"model": "deepseek::m", "request": {"messages": [{"role": "user", "content": "x"}],
                       "schema_name": "s", "schema": {"type": "object"}}, "timeout": 120, "idle_timeout": 60,
                       "stall_timeout": 60, "validation_retries": 0})


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, nargs="+", default=[500, 2000])
    args = parser.parse_args()
    with FakeServer() as server:
        os.environ["TORVEL_DEEPSEEK_BASE_URL"] = server.url
        os.environ["DEEPSEEK_API_KEY"] = "sk-bench"
        server.script(answer())
        for calls in args.calls:
            loop = CountingLoop()

            async def run(n: int = calls) -> list[str]:
                client = NativeClient()
                return await asyncio.gather(*(client.infer(ENVELOPE) for _ in range(n)))

            try:
                results = loop.run_until_complete(run())
            finally:
                loop.close()
            assert all(json.loads(r)["output"] == {} for r in results)
            print(f"calls={calls} results={len(results)} loop_callbacks_from_other_threads={loop.from_other_threads}")


if __name__ == "__main__":
    main()
