"""Checked by mypy --strict, never run: what a user's type checker infers
from the typed face."""

from typing import Any, assert_type

from pydantic import BaseModel

from torvel_client import (
    Client,
    InferResult,
    ModelCatalog,
    ModelInfo,
    NativeError,
    SystemMessage,
    TorvelError,
    Usage,
    UserMessage,
)


class Person(BaseModel):
    name: str
    age: int


async def typed(client: Client) -> None:
    messages = [SystemMessage("You extract data."), UserMessage("Alice is 30.")]
    result = await client.infer("deepseek::deepseek-chat", messages, response_model=Person)
    assert_type(result, InferResult[Person])
    assert_type(result.output, Person)
    assert_type(result.usage, Usage)
    plain = await client.infer("kimi::k2", [{"role": "user", "content": "hi"}], {"type": "object"},
                               timeout=5.5, validation_retries=0, reasoning_effort="low")
    assert_type(plain.output, Any)
    catalog = await client.list_models("codex")
    assert_type(catalog, ModelCatalog)
    assert_type(catalog.models[0], ModelInfo)
    error: NativeError = TorvelError("Provider", "x")
    assert_type(error.args, tuple[str, str])
