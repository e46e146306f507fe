"""The typed, asynchronous face over ``NativeClient``.

Everything here is argument checking, JSON in and out, and turning
``NativeError`` into the class of its kind; the work itself (routing,
credentials, streaming, retries, schema validation) stays native.
"""

from __future__ import annotations

import json
import math
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from types import TracebackType
from typing import TYPE_CHECKING, Any, Generic, Literal, TypeVar, overload

from torvel_client._native import NativeClient, NativeError
from torvel_client.errors import InvalidRequestError, StructuredOutputError, translate

if TYPE_CHECKING:
    # Only for the type checker: pydantic is optional and never imported here.
    from pydantic import BaseModel

    ModelT = TypeVar("ModelT", bound=BaseModel)
else:
    ModelT = TypeVar("ModelT")

__all__ = [
    "Client",
    "InferResult",
    "Message",
    "ModelCatalog",
    "ModelInfo",
    "ModelPricing",
    "ReasoningLevel",
    "ServiceTier",
    "SystemMessage",
    "Usage",
    "UserMessage",
]

OutputT = TypeVar("OutputT")

Role = Literal["system", "user"]


@dataclass(frozen=True)
class Message:
    """One message of the conversation: ``role`` is "system" or "user"."""

    role: Role
    content: str

    def __post_init__(self) -> None:
        for name in ("role", "content"):
            value = getattr(self, name)
            if not isinstance(value, str):
                raise TypeError(f"Message {name} must be str, not {type(value).__name__}")

    def to_json(self) -> dict[str, str]:
        return {"role": self.role, "content": self.content}


def SystemMessage(content: str) -> Message:  # noqa: N802 - reads as a record type
    """A message with role "system"."""
    return Message("system", content)


def UserMessage(content: str) -> Message:  # noqa: N802 - reads as a record type
    """A message with role "user"."""
    return Message("user", content)


@dataclass(frozen=True)
class Usage:
    """Token counts, summed over every attempt that produced an answer."""

    input_tokens: int = 0
    output_tokens: int = 0
    thought_tokens: int = 0
    cached_read_tokens: int = 0
    cached_write_tokens: int = 0

    @classmethod
    def from_json(cls, value: Any) -> Usage:
        if not isinstance(value, Mapping):
            return cls()
        counts = {}
        for name in cls.__dataclass_fields__:
            count = value.get(name, 0)
            counts[name] = count if isinstance(count, int) and not isinstance(count, bool) else 0
        return cls(**counts)


@dataclass(frozen=True)
class InferResult(Generic[OutputT]):
    """What a call returns: the answer and how it was produced."""

    output: OutputT
    usage: Usage
    model: str
    reasoning_effort: str | None = None
    service_tier: str | None = None


@dataclass(frozen=True)
class ModelPricing:
    """Prompt and completion price, in the catalogue's own unit."""

    prompt: float
    completion: float


@dataclass(frozen=True)
class ReasoningLevel:
    """A reasoning effort a model accepts."""

    effort: str
    description: str = ""


@dataclass(frozen=True)
class ServiceTier:
    """A service tier a model offers."""

    id: str
    name: str = ""
    description: str = ""


@dataclass(frozen=True)
class ModelInfo:
    """One entry of a provider's model catalogue. ``supports_image_input`` is
    None when the catalogue does not say."""

    id: str
    context_window: int | None = None
    pricing: ModelPricing | None = None
    reasoning_levels: tuple[ReasoningLevel, ...] = ()
    default_reasoning_effort: str | None = None
    service_tiers: tuple[ServiceTier, ...] = ()
    supports_image_input: bool | None = None

    @classmethod
    def from_json(cls, value: Any) -> ModelInfo:
        if isinstance(value, str):
            return cls(id=value)
        if not isinstance(value, Mapping) or not isinstance(value.get("id"), str):
            raise ValueError(f"model catalogue entry without an id: {value!r}")
        pricing = value.get("pricing")
        return cls(
            id=value["id"],
            context_window=_optional_int(value.get("context_window")),
            pricing=(
                ModelPricing(float(pricing.get("prompt", 0.0)), float(pricing.get("completion", 0.0)))
                if isinstance(pricing, Mapping)
                else None
            ),
            reasoning_levels=tuple(
                ReasoningLevel(str(level.get("effort", "")), str(level.get("description", "")))
                for level in value.get("reasoning_levels") or ()
                if isinstance(level, Mapping)
            ),
            default_reasoning_effort=_optional_str(value.get("default_reasoning_effort")),
            service_tiers=tuple(
                ServiceTier(str(tier.get("id", "")), str(tier.get("name", "")), str(tier.get("description", "")))
                for tier in value.get("service_tiers") or ()
                if isinstance(tier, Mapping)
            ),
            supports_image_input=_tri_state(value.get("supports_image_input")),
        )


@dataclass(frozen=True)
class ModelCatalog:
    """A provider's models, in catalogue order, and what discovery had to say
    (for example that it fell back to a default list)."""

    source: str
    models: tuple[ModelInfo, ...] = ()
    notices: list[str] = field(default_factory=list)

    @property
    def ids(self) -> list[str]:
        return [model.id for model in self.models]


def _optional_int(value: Any) -> int | None:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _optional_str(value: Any) -> str | None:
    return value if isinstance(value, str) else None


def _tri_state(value: Any) -> bool | None:
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        return {"yes": True, "true": True, "no": False, "false": False}.get(value.lower())
    return None


def _notice_text(notice: Any) -> str:
    if isinstance(notice, Mapping):
        provider, message = notice.get("provider"), notice.get("message")
        if isinstance(message, str):
            return f"{provider}: {message}" if isinstance(provider, str) and provider else message
    return notice if isinstance(notice, str) else json.dumps(notice)


def _type_name(value: object) -> str:
    return type(value).__name__


def _check_number(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds (int or float), not {_type_name(value)}")
    if not math.isfinite(value):
        # The native check says the same of infinities; NaN would not even reach it as JSON.
        raise InvalidRequestError("timeouts must be finite and positive")
    return value


def _check_optional_str(name: str, value: object) -> str | None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be str or None, not {_type_name(value)}")
    return value


def _message_json(index: int, message: object) -> dict[str, Any]:
    if isinstance(message, Message):
        return message.to_json()
    if isinstance(message, Mapping):
        for key in ("role", "content"):
            if key in message and not isinstance(message[key], str):
                raise TypeError(f'messages[{index}]["{key}"] must be str, not {_type_name(message[key])}')
        # Missing or extra members are the envelope reader's to report.
        return dict(message)
    raise TypeError(f"messages[{index}] must be a Message or a dict, not {_type_name(message)}")


def _pydantic_model_class(response_model: object) -> Any:
    # A subclass of pydantic's BaseModel can only exist once pydantic has been
    # imported, so looking in sys.modules never imports it on our account.
    pydantic = sys.modules.get("pydantic")
    base = getattr(pydantic, "BaseModel", None) if pydantic is not None else None
    if base is None or not isinstance(response_model, type) or not issubclass(response_model, base):
        raise TypeError(
            f"response_model must be a pydantic BaseModel subclass, not {response_model!r}"
        )
    return response_model


def _default_schema_name(schema: Mapping[str, Any]) -> str:
    title = schema.get("title")
    return title if isinstance(title, str) and title.strip() else "response"


class Client:
    """Structured inference against hosted providers.

    One client may run any number of calls at once; ``close()`` (or leaving
    ``async with``) ends every call in flight and makes later calls fail with
    ``CallCancelledError``.
    """

    def __init__(self) -> None:
        self._native = NativeClient()

    async def __aenter__(self) -> Client:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        """Ends every call in flight; calling it again does nothing."""
        self._native.close()

    @overload
    async def infer(
        self,
        model: str,
        messages: Sequence[Message | Mapping[str, Any]],
        schema: None = None,
        *,
        response_model: type[ModelT],
        schema_name: str | None = None,
        timeout: float = 120,
        idle_timeout: float = 30,
        stall_timeout: float = 30,
        validation_retries: int = 2,
        reasoning_effort: str | None = None,
        service_tier: str | None = None,
    ) -> InferResult[ModelT]: ...

    @overload
    async def infer(
        self,
        model: str,
        messages: Sequence[Message | Mapping[str, Any]],
        schema: Mapping[str, Any],
        *,
        response_model: None = None,
        schema_name: str | None = None,
        timeout: float = 120,
        idle_timeout: float = 30,
        stall_timeout: float = 30,
        validation_retries: int = 2,
        reasoning_effort: str | None = None,
        service_tier: str | None = None,
    ) -> InferResult[Any]: ...

    async def infer(
        self,
        model: str,
        messages: Sequence[Message | Mapping[str, Any]],
        schema: Mapping[str, Any] | None = None,
        *,
        response_model: type[ModelT] | None = None,
        schema_name: str | None = None,
        timeout: float = 120,
        idle_timeout: float = 30,
        stall_timeout: float = 30,
        validation_retries: int = 2,
        reasoning_effort: str | None = None,
        service_tier: str | None = None,
    ) -> InferResult[Any]:
        """Asks ``model`` ("<source>::<id>") for an answer to ``messages`` that
        satisfies ``schema`` (a JSON Schema object), or that ``response_model``
        (a pydantic model class) accepts; the result's ``output`` is then an
        instance of it. ``schema_name`` defaults to the model class's title,
        else the schema's ``title``, else "response".

        Raises TypeError for an argument of the wrong type and a TorvelError
        subclass for a failed call."""
        raw, model_class = self._envelope(
            model, messages, schema, response_model, schema_name, timeout, idle_timeout,
            stall_timeout, validation_retries, reasoning_effort, service_tier,
        )
        try:
            future = self._native.infer(raw)
            text = await future
        except NativeError as error:
            raise translate(error).with_traceback(error.__traceback__) from None
        answer = json.loads(text)
        output = answer.get("output")
        if model_class is not None:
            output = self._instance(model_class, output)
        return InferResult(
            output=output,
            usage=Usage.from_json(answer.get("usage")),
            model=answer.get("model", model),
            reasoning_effort=answer.get("reasoning_effort"),
            service_tier=answer.get("service_tier"),
        )

    async def list_models(self, source: str) -> ModelCatalog:
        """The catalogue of one provider ("codex", "grok", "meta", "deepseek"
        or "kimi"), fetched with that provider's credentials."""
        if not isinstance(source, str):
            raise TypeError(f"source must be str, not {_type_name(source)}")
        lister = getattr(self._native, "list_models", None)
        if lister is None:
            raise NotImplementedError("this build of torvel_client._native cannot list models")
        try:
            future = lister(source)
            text = await future
        except NativeError as error:
            raise translate(error).with_traceback(error.__traceback__) from None
        if not isinstance(text, str):
            raise TypeError(f"model listing must be JSON text, not {_type_name(text)}")
        answer = json.loads(text)
        return ModelCatalog(
            source=answer.get("source", source),
            models=tuple(ModelInfo.from_json(entry) for entry in answer.get("models") or ()),
            notices=[_notice_text(notice) for notice in answer.get("notices") or ()],
        )

    @staticmethod
    def _envelope(
        model: object,
        messages: object,
        schema: object,
        response_model: object,
        schema_name: object,
        timeout: object,
        idle_timeout: object,
        stall_timeout: object,
        validation_retries: object,
        reasoning_effort: object,
        service_tier: object,
    ) -> tuple[str, Any]:
        if not isinstance(model, str):
            raise TypeError(f"model must be str, not {_type_name(model)}")
        if isinstance(messages, (str, bytes, Mapping)) or not isinstance(messages, Sequence):
            raise TypeError(f"messages must be a list of Message or dict, not {_type_name(messages)}")
        wire_messages = [_message_json(i, m) for i, m in enumerate(messages)]
        if schema_name is not None and not isinstance(schema_name, str):
            raise TypeError(f"schema_name must be str or None, not {_type_name(schema_name)}")
        for name, value in (("timeout", timeout), ("idle_timeout", idle_timeout),
                            ("stall_timeout", stall_timeout)):
            _check_number(name, value)
        if isinstance(validation_retries, bool) or not isinstance(validation_retries, int):
            raise TypeError(f"validation_retries must be int, not {_type_name(validation_retries)}")
        _check_optional_str("reasoning_effort", reasoning_effort)
        _check_optional_str("service_tier", service_tier)

        model_class = None
        if (schema is None) == (response_model is None):
            raise TypeError("pass exactly one of schema and response_model")
        if response_model is not None:
            model_class = _pydantic_model_class(response_model)
            try:
                schema = model_class.model_json_schema()
            except Exception as error:  # pydantic's own errors for types with no JSON Schema
                raise InvalidRequestError(
                    f"response_model {model_class.__name__} has no JSON Schema: {error}"
                ) from error
        elif not isinstance(schema, Mapping):
            raise TypeError(f"schema must be a dict (a JSON Schema object), not {_type_name(schema)}")
        assert isinstance(schema, Mapping)
        schema = dict(schema)  # json.dumps writes only real dicts as objects
        if schema_name is None:
            schema_name = _default_schema_name(schema)

        envelope = {
            "model": model,
            "request": {"messages": wire_messages, "schema_name": schema_name, "schema": schema},
            "reasoning_effort": reasoning_effort,
            "service_tier": service_tier,
            "timeout": timeout,
            "idle_timeout": idle_timeout,
            "stall_timeout": stall_timeout,
            "validation_retries": validation_retries,
        }
        try:
            raw = json.dumps(envelope, allow_nan=False, ensure_ascii=False)
        except TypeError as error:
            raise TypeError(f"schema and messages must hold JSON values only: {error}") from None
        except ValueError as error:
            raise InvalidRequestError(f"request is not JSON: {error}") from None
        return raw, model_class

    @staticmethod
    def _instance(model_class: Any, output: Any) -> Any:
        try:
            return model_class.model_validate(output)
        except Exception as error:
            # The answer satisfied the schema, but the model's own validators refused it.
            raise StructuredOutputError(
                f"answer does not fit {model_class.__name__}: {error}"
            ) from error
