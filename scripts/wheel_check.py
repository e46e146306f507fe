"""Run by scripts/wheel inside a fresh virtual environment where only the
repaired wheel is installed: one structured inference against the simulator
through the installed extension, and the pytest plugin's registration."""

import asyncio
import json
import sys
from importlib import metadata

import torvel_client
from torvel_client import NativeClient
from torvel_client.testing import MODELS, Reply, Simulator

SCHEMA = {
    "type": "object",
    "properties": {"name": {"type": "string"}, "born": {"type": "integer", "minimum": 1800}},
    "required": ["name", "born"],
    "additionalProperties": False,
}


def envelope(model):
    return json.dumps({
        "model": model,
        "request": {"messages": [{"role": "user", "content": "Ada Lovelace was born in 1815."}],
                    "schema_name": "person", "schema": SCHEMA},
        "timeout": 60, "idle_timeout": 20, "stall_timeout": 20, "validation_retries": 1,
    })


async def main():
    if sys.prefix not in torvel_client.__file__:
        sys.exit(f"torvel_client was imported from {torvel_client.__file__}, not from {sys.prefix}")
    plugins = [e.value for e in metadata.entry_points(group="pytest11")]
    if "torvel_client.testing.pytest_plugin" not in plugins:
        sys.exit(f"the pytest11 entry point is missing (found {plugins})")
    with Simulator() as sim:
        sim.script("deepseek", [Reply.json({"name": "Ada Lovelace", "born": 1815})])
        client = NativeClient()
        try:
            result = json.loads(await client.infer(envelope(MODELS["deepseek"])))
        finally:
            client.close()
        if result["output"] != {"born": 1815, "name": "Ada Lovelace"}:
            sys.exit(f"unexpected answer {result}")
        (request,) = sim.requests("deepseek")
        if request.header("authorization") != "Bearer sk-simulator-deepseek":
            sys.exit("the request did not carry the simulator's key")
    print(f"installed wheel: {MODELS['deepseek']} answered {json.dumps(result['output'])}")


asyncio.run(main())
