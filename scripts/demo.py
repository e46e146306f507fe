"""One structured inference end to end, through the installed extension."""

import asyncio
import json
import os
import sys

from torvel_client import NativeClient, NativeError, __version__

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


async def run(client, model):
    raw = json.dumps(dict(ENVELOPE, model=model))
    try:
        result = json.loads(await client.infer(raw))
    except NativeError as e:
        kind, message = e.args
        print(f"{model}: NativeError({kind!r}, {message!r})")
        return False
    print(f"{model}: output {json.dumps(result['output'])}")
    print(f"{model}: usage {json.dumps(result['usage'])}")
    return True


async def main():
    print(f"torvel_client._native {__version__} loaded")
    client = NativeClient()
    try:
        await run(client, "deepseek::deepseek-chat")
    finally:
        client.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
