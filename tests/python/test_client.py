"""The typed face, torvel_client.Client, through the real module against the
fake provider server on loopback."""

import json
import os
import pickle
import subprocess
import sys
import textwrap
from types import MappingProxyType
from typing import Callable

import pydantic
import pytest

from fake_server import FakeServer
import torvel_client
from torvel_client import (
    AuthenticationError,
    CallCancelledError,
    Client,
    ContextLengthError,
    DeadlineExceededError,
    InvalidRequestError,
    Message,
    NativeClient,
    NativeError,
    ProviderError,
    RateLimitError,
    StructuredOutputError,
    SystemMessage,
    TorvelError,
    TransportError,
    Usage,
    UserMessage,
)
from torvel_client.errors import translate

PERSON = {
    "type": "object",
    "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
    "required": ["name", "age"],
    "additionalProperties": False,
}

SYSTEM_TEXT = "You extract data."
USER_TEXT = "Alice is 30."


class Person(pydantic.BaseModel):
    name: str
    age: int


def sse_answer(text, usage=None):
    """A scripted Responses stream answering `text`."""
    events = [
        {"type": "response.created", "response": {"id": "resp_1"}},
        {"type": "response.output_text.delta", "delta": text},
        {"type": "response.completed", "response": {"id": "resp_1", "usage": usage or {}}},
    ]
    return {
        "method": "POST",
        "path": "/responses",
        "headers": {"Content-Type": "text/event-stream"},
        "chunked": True,
        "chunks": [f"data: {json.dumps(e)}\n\n" for e in events],
    }


@pytest.fixture
def deepseek(isolated_home, monkeypatch):
    with FakeServer() as server:
        monkeypatch.setenv("TORVEL_DEEPSEEK_BASE_URL", server.url + "/")
        monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-face")
        yield server


def sent_bodies(server):
    return [json.loads(r.body) for r in server.requests() if r.path == "/responses"]


def text_of(item):
    content = item["content"]
    return content if isinstance(content, str) else "".join(part["text"] for part in content)


MESSAGE_FORMS = [
    ("dicts", [{"role": "system", "content": SYSTEM_TEXT}, {"role": "user", "content": USER_TEXT}]),
    ("records", [Message("system", SYSTEM_TEXT), Message("user", USER_TEXT)]),
    ("helpers", [SystemMessage(SYSTEM_TEXT), UserMessage(USER_TEXT)]),
    ("mixed tuple", (SystemMessage(SYSTEM_TEXT), {"role": "user", "content": USER_TEXT})),
    ("read-only mappings", [MappingProxyType({"role": "system", "content": SYSTEM_TEXT}),
                            MappingProxyType({"role": "user", "content": USER_TEXT})]),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("messages", [m for _, m in MESSAGE_FORMS], ids=[n for n, _ in MESSAGE_FORMS])
async def test_messages_as_dicts_or_records_reach_the_provider(deepseek, messages):
    usage = {"input_tokens": 90, "output_tokens": 12, "input_tokens_details": {"cached_tokens": 40},
             "output_tokens_details": {"reasoning_tokens": 2}}
    deepseek.script(sse_answer('{"age": 30, "name": "Alice"}', usage))
    async with Client() as client:
        result = await client.infer("deepseek::deepseek-chat", messages, schema=PERSON,
                                    reasoning_effort="high", service_tier="flex")
    assert result.output == {"name": "Alice", "age": 30}
    assert result.model == "deepseek::deepseek-chat"
    assert (result.reasoning_effort, result.service_tier) == ("high", "flex")
    assert result.usage == Usage(input_tokens=50, output_tokens=10, thought_tokens=2,
                                 cached_read_tokens=40, cached_write_tokens=0)
    [body] = sent_bodies(deepseek)
    assert body["instructions"] == SYSTEM_TEXT
    assert [text_of(item) for item in body["input"]] == [USER_TEXT]


@pytest.mark.asyncio
async def test_schema_and_response_model_send_the_same_request(deepseek):
    messages = [UserMessage(USER_TEXT)]
    answer = '{"name": "Alice", "age": 30}'
    deepseek.script(sse_answer(answer), sse_answer(answer), sse_answer(answer))
    client = Client()
    typed = await client.infer("deepseek::deepseek-chat", messages, response_model=Person)
    plain = await client.infer("deepseek::deepseek-chat", messages, MappingProxyType(Person.model_json_schema()))
    renamed = await client.infer("deepseek::deepseek-chat", messages, response_model=Person,
                                 schema_name="someone")
    client.close()

    assert isinstance(typed.output, Person) and typed.output == Person(name="Alice", age=30)
    assert isinstance(renamed.output, Person)
    assert plain.output == {"name": "Alice", "age": 30}
    typed_body, plain_body, renamed_body = sent_bodies(deepseek)
    # The schema's title is the class name, so both ways name the schema alike.
    assert typed_body["text"]["format"]["name"] == plain_body["text"]["format"]["name"] == "Person"
    assert typed_body["text"]["format"] == plain_body["text"]["format"]
    assert renamed_body["text"]["format"]["name"] == "someone"
    # Effort and tier left out are sent as null, which the provider never sees.
    assert "reasoning" not in typed_body and "service_tier" not in typed_body


@pytest.mark.asyncio
async def test_schema_without_a_title_gets_a_name(deepseek):
    deepseek.script(sse_answer('{"name": "A", "age": 1}'))
    await Client().infer("deepseek::deepseek-chat", [UserMessage(USER_TEXT)], PERSON)
    [body] = sent_bodies(deepseek)
    assert body["text"]["format"]["name"] == "response"


@pytest.mark.asyncio
async def test_a_model_validator_refusing_the_answer_is_a_structured_output_error(deepseek):
    class Adult(pydantic.BaseModel):
        name: str
        age: int

        @pydantic.field_validator("age")
        @classmethod
        def grown_up(cls, age):
            if age < 18:
                raise ValueError("too young")
            return age

    deepseek.script(sse_answer('{"name": "Tim", "age": 7}'))
    with pytest.raises(StructuredOutputError) as info:
        await Client().infer("deepseek::deepseek-chat", [UserMessage("Tim is 7.")], response_model=Adult)
    assert "Adult" in info.value.message and "too young" in info.value.message
    assert isinstance(info.value.__cause__, pydantic.ValidationError)


@pytest.mark.asyncio
async def test_model_whose_schema_does_not_compile_is_refused_before_sending(deepseek):
    class Broken(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(json_schema_extra={"type": 5})
        name: str

    with pytest.raises(InvalidRequestError) as info:
        await Client().infer("deepseek::deepseek-chat", [UserMessage(USER_TEXT)], response_model=Broken)
    assert info.value.message == "compiling structured-output schema"
    assert info.value.args == ("InvalidRequest", "compiling structured-output schema")
    # The validator's reason travels in the note, as on the native exception.
    assert len(info.value.__notes__) == 1 and "compiling structured-output schema" in info.value.__notes__[0]
    assert deepseek.requests() == []


@pytest.mark.asyncio
async def test_model_without_a_json_schema_is_refused_before_sending(deepseek):
    class Opaque(pydantic.BaseModel):
        handler: Callable[[], int]  # pydantic validates callables but has no JSON Schema for them

    with pytest.raises(InvalidRequestError, match="Opaque has no JSON Schema"):
        await Client().infer("deepseek::deepseek-chat", [UserMessage(USER_TEXT)], response_model=Opaque)
    assert deepseek.requests() == []


ALL_KINDS = [
    ("InvalidRequest", InvalidRequestError),
    ("Cancelled", CallCancelledError),
    ("Timeout", DeadlineExceededError),
    ("Authentication", AuthenticationError),
    ("RateLimited", RateLimitError),
    ("ContextLength", ContextLengthError),
    ("Transport", TransportError),
    ("StructuredOutput", StructuredOutputError),
    ("Provider", ProviderError),
]


@pytest.mark.parametrize("kind,cls", ALL_KINDS)
def test_every_kind_becomes_its_class(kind, cls):
    native = NativeError(kind, "outermost")
    native.__notes__ = ["outermost: the cause below"]
    typed = translate(native)
    assert type(typed) is cls
    assert isinstance(typed, TorvelError) and isinstance(typed, NativeError)
    assert typed.args == (kind, "outermost")
    assert (typed.kind, typed.message) == (kind, "outermost")
    assert typed.__notes__ == ["outermost: the cause below"]
    # A copy, so adding notes to one leaves the other alone.
    typed.__notes__.append("more")
    assert native.__notes__ == ["outermost: the cause below"]
    # Errors cross process boundaries (multiprocessing, pickled results) intact.
    back = pickle.loads(pickle.dumps(typed))
    assert type(back) is cls and back.args == typed.args and back.__notes__ == typed.__notes__


def test_error_classes_are_distinct_and_shadow_nothing():
    import asyncio
    import builtins

    classes = [cls for _, cls in ALL_KINDS]
    assert len(set(classes)) == len(classes)
    for cls in [TorvelError] + classes:
        assert not hasattr(builtins, cls.__name__), cls.__name__
        assert not hasattr(asyncio, cls.__name__), cls.__name__
        assert getattr(torvel_client, cls.__name__) is cls
    # A kind this version does not know still arrives typed, as the base class.
    unknown = translate(NativeError("Overloaded", "later"))
    assert type(unknown) is TorvelError and unknown.args == ("Overloaded", "later")


def stream_of(events):
    return {"method": "POST", "path": "/responses", "headers": {"Content-Type": "text/event-stream"},
            "chunked": True, "chunks": [f"data: {json.dumps(e)}\n\n" for e in events]}


# Failures the fake can provoke without waiting through retry backoff:
# (what to script, environment change, call overrides, expected class).
CALL_FAILURES = [
    ("model not qualified", [], {}, dict(model="deepseek-chat"), InvalidRequestError),
    ("no credentials", [], {"DEEPSEEK_API_KEY": None}, {}, AuthenticationError),
    ("refused key", [{"method": "POST", "path": "/responses", "status": 401, "body": "no"}], {}, {},
     AuthenticationError),
    ("context too long",
     [stream_of([{"type": "response.failed", "response": {"error": {
         "code": "context_length_exceeded", "message": "This model's maximum context length is 10 tokens"}}}])],
     {}, {}, ContextLengthError),
    ("answer not JSON", [sse_answer("certainly!")], {}, dict(validation_retries=0), StructuredOutputError),
    ("bad request", [{"method": "POST", "path": "/responses", "status": 400,
                      "json": {"error": {"message": "unsupported parameter"}}}], {}, {}, ProviderError),
    ("deadline", [{"method": "POST", "path": "/responses", "silence": True}], {}, dict(timeout=0.3),
     DeadlineExceededError),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("script,env,overrides,cls", [c[1:] for c in CALL_FAILURES],
                         ids=[c[0] for c in CALL_FAILURES])
async def test_call_failures_arrive_as_their_class(deepseek, monkeypatch, script, env, overrides, cls):
    for name, value in env.items():
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    deepseek.script(*script)
    arguments = dict(model="deepseek::deepseek-chat", messages=[UserMessage(USER_TEXT)], schema=PERSON)
    arguments.update(overrides)
    client = Client()
    with pytest.raises(TorvelError) as info:
        await client.infer(**arguments)
    client.close()
    assert type(info.value) is cls, info.value
    assert info.value.kind == info.value.args[0] == cls.KIND


@pytest.mark.asyncio
async def test_closing_ends_calls_without_sending(deepseek):
    async with Client() as client:
        pass
    with pytest.raises(CallCancelledError) as info:
        await client.infer("deepseek::deepseek-chat", [UserMessage(USER_TEXT)], PERSON)
    assert info.value.args == ("Cancelled", "client closed")
    # Still a NativeError to code written against the envelope API.
    with pytest.raises(NativeError):
        await client.infer("deepseek::deepseek-chat", [UserMessage(USER_TEXT)], PERSON)
    client.close()
    assert deepseek.requests() == []


@pytest.mark.asyncio
async def test_leaving_the_block_cancels_a_call_in_flight(deepseek):
    import asyncio

    deepseek.script({"method": "POST", "path": "/responses", "silence": True})
    async with Client() as client:
        call = asyncio.ensure_future(client.infer("deepseek::deepseek-chat", [UserMessage(USER_TEXT)], PERSON))
        for _ in range(3000):
            if deepseek.requests():
                break
            await asyncio.sleep(0.01)
        assert deepseek.requests(), "the call never reached the provider"
    with pytest.raises(CallCancelledError):
        await call


def good_arguments():
    return dict(model="deepseek::deepseek-chat", messages=[UserMessage(USER_TEXT)], schema=PERSON)


TYPE_ERRORS = [
    (dict(model=5), "model"),
    (dict(model=None), "model"),
    (dict(messages="hello"), "messages"),
    (dict(messages={"role": "user", "content": "x"}), "messages"),
    (dict(messages=None), "messages"),
    (dict(messages=[UserMessage("x"), 3]), "messages[1]"),
    (dict(messages=[{"role": "user", "content": 3}]), 'messages[0]["content"]'),
    (dict(messages=[{"role": None, "content": "x"}]), 'messages[0]["role"]'),
    (dict(schema=[1, 2]), "schema"),
    (dict(schema=True), "schema"),
    (dict(schema={"type": "object", "default": {1, 2}}), "schema"),
    (dict(schema_name=7), "schema_name"),
    (dict(timeout="30"), "timeout"),
    (dict(idle_timeout=None), "idle_timeout"),
    (dict(stall_timeout=True), "stall_timeout"),
    (dict(validation_retries=1.0), "validation_retries"),
    (dict(validation_retries=False), "validation_retries"),
    (dict(reasoning_effort=1), "reasoning_effort"),
    (dict(service_tier=b"flex"), "service_tier"),
    (dict(schema=None), "schema"),
    (dict(response_model=Person), "response_model"),
    (dict(schema=None, response_model=dict), "response_model"),
    (dict(schema=None, response_model=Person(name="a", age=1)), "response_model"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("overrides,argument", TYPE_ERRORS, ids=[a for _, a in TYPE_ERRORS])
async def test_type_errors_name_the_argument(deepseek, overrides, argument):
    arguments = good_arguments()
    arguments.update(overrides)
    with pytest.raises(TypeError) as info:
        await Client().infer(**arguments)
    assert argument in str(info.value)
    assert deepseek.requests() == []


def test_message_records_check_their_fields():
    for role, content, name in [(1, "x", "role"), ("user", None, "content")]:
        with pytest.raises(TypeError, match=name):
            Message(role, content)


@pytest.mark.asyncio
async def test_value_errors_come_from_the_native_checks(deepseek):
    client = Client()
    cases = [
        (dict(timeout=0), "timeouts must be finite and positive"),
        (dict(stall_timeout=float("inf")), "timeouts must be finite and positive"),
        (dict(idle_timeout=float("nan")), "timeouts must be finite and positive"),
        (dict(messages=[{"role": "assistant", "content": "x"}]), "unknown variant `assistant`"),
        (dict(messages=[{"role": "user", "content": "x", "name": "n"}]), "unknown field `name`"),
        (dict(messages=[]), "messages must contain at least one system or user message"),
        (dict(validation_retries=-1), "invalid value: integer `-1`"),
        (dict(schema_name="  "), "schema_name must be non-empty and schema must be an object"),
    ]
    for overrides, expected in cases:
        arguments = good_arguments()
        arguments.update(overrides)
        with pytest.raises(InvalidRequestError) as info:
            await client.infer(**arguments)
        assert expected in info.value.message, overrides
    assert deepseek.requests() == []


def test_package_imports_without_pydantic():
    script = textwrap.dedent(
        """
        import asyncio, sys
        from importlib.abc import MetaPathFinder

        class NoPydantic(MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "pydantic" or name.startswith(("pydantic.", "pydantic_core")):
                    raise ModuleNotFoundError(f"No module named {name!r}")
                return None

        sys.meta_path.insert(0, NoPydantic())
        import torvel_client
        from torvel_client import Client, UserMessage

        async def main():
            client = Client()
            try:
                await client.infer("x::y", [UserMessage("hi")], response_model=dict)
            except TypeError as e:
                print("TypeError", "response_model" in str(e))
            client.close()
            try:
                await client.infer("x::y", [UserMessage("hi")], {"type": "object"})
            except torvel_client.CallCancelledError as e:
                print(*e.args)

        asyncio.run(main())
        print(any(m.startswith("pydantic") for m in sys.modules))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=dict(os.environ),
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["TypeError True", "Cancelled client closed", "False"]


@pytest.mark.asyncio
async def test_list_models_gives_typed_records(deepseek):
    if not hasattr(NativeClient, "list_models"):
        pytest.skip("this build of the native module has no NativeClient.list_models")
    deepseek.script({"method": "GET", "path": "/v1/models",
                     "json": {"object": "list", "data": [{"id": "deepseek-chat"}, {"id": "deepseek-reasoner"}]}})
    async with Client() as client:
        catalog = await client.list_models("deepseek")
        assert catalog.source == "deepseek"
        assert catalog.ids == ["deepseek-chat", "deepseek-reasoner"]
        first = catalog.models[0]
        assert (first.context_window, first.pricing, first.reasoning_levels, first.service_tiers) == (None, None, (), ())
        assert catalog.notices == []
        with pytest.raises(InvalidRequestError):
            await client.list_models("nowhere")
        with pytest.raises(TypeError, match="source"):
            await client.list_models(None)
