#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (small, hand-picked
inputs that reach the interesting branches quickly). Run after changing a
seed here; the files are committed."""

import json
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def data(obj):
    return "data: " + (obj if isinstance(obj, str) else json.dumps(obj)) + "\n\n"


def uncut(body: str) -> bytes:
    # The stream targets read their chunk cut points from the tail; a zero
    # byte there means "no cuts".
    return body.encode() + b"\0"


def cut(body: str, *points: int) -> bytes:
    tail = b"".join(struct.pack("<H", p) for p in reversed(points))
    return body.encode() + tail + bytes([len(points)])


def chat_chunk(delta, finish=None, usage=None):
    choice = {"index": 0, "delta": delta, "finish_reason": finish}
    c = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "choices": [choice]}
    if usage is not None:
        c["usage"] = usage
    return data(c)


CHAT = {
    "text": ": keep-alive\n\n" + chat_chunk({"content": "Hel"}) + chat_chunk({"content": "lo"}, "stop")
    + data("[DONE]"),
    "reasoning_and_usage": chat_chunk({"reasoning_content": "think"}) + chat_chunk({"reasoning": "x", "content": "{}"})
    + data({"choices": [], "usage": {"prompt_tokens": 100, "completion_tokens": 9,
                                      "prompt_tokens_details": {"cached_tokens": 30},
                                      "completion_tokens_details": {"reasoning_tokens": 4}}}) + "data: [DONE]",
    "tool_calls": chat_chunk({"tool_calls": [{"index": 3, "id": "c3", "function": {"name": "f", "arguments": "{'a':"}}]})
    + chat_chunk({"tool_calls": [{"index": 1, "id": "c1", "function": {"name": "g", "arguments": "{b: 1,}"}}]})
    + chat_chunk({"tool_calls": [{"index": 3, "function": {"arguments": " 1}"}}]}, "tool_calls") + data("[DONE]"),
    "truncated_tool": chat_chunk({"tool_calls": [{"index": 0, "id": "c", "function": {"name": "f", "arguments": "{\"a\": \"b"}}]})
    + data("[DONE]"),
    "length": chat_chunk({"content": "  "}, "length") + data("[DONE]"),
    "framing": "data:{\"choices\":[]}\r\nevent: x\nid: 1\ndata: {broken\ndata: " + json.dumps(
        {"choices": [{"finish_reason": "stop"}]}) + "\n" + chat_chunk({"content": "\u00e9\u4e2d"}) + "data: [DONE]\r\n",
    "no_done": chat_chunk({"content": "cut"}),
}

RESPONSES = {
    "deltas": data({"type": "response.created", "response": {"id": "resp_1"}})
    + "event: response.output_text.delta\n" + data({"type": "response.output_text.delta", "delta": "Hel"})
    + data({"type": "response.output_text.delta", "delta": "lo"})
    + data({"type": "response.completed", "response": {"id": "resp_1", "usage": {
        "input_tokens": 40, "output_tokens": 8, "input_tokens_details": {"cached_tokens": 10},
        "output_tokens_details": {"reasoning_tokens": 2}}}}),
    "items": data({"type": "response.output_item.done", "item": {
        "type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Hi"}, {"type": "refusal"}]}})
    + data({"type": "response.output_item.done", "item": {"type": "function_call", "name": "f", "arguments": "{a: 1,}"}})
    + data({"type": "response.output_item.done", "item": {"type": "function_call", "id": "fc", "call_id": "c", "name": "g",
                                                          "arguments": "{}"}})
    + data({"type": "response.output_item.done", "item": {"type": "reasoning", "id": "rs_1", "summary": [
        {"type": "summary_text", "text": "a"}], "encrypted_content": "enc"}})
    + data({"type": "response.reasoning_summary_text.delta", "delta": "r"})
    + data({"type": "response.completed"}),
    "failed": data({"type": "response.output_text.delta", "delta": "x"})
    + data({"type": "response.failed", "response": {"error": {"code": "server_error", "message": "boom"}}}),
    "incomplete": data({"type": "response.incomplete"})
    + data({"type": "response.incomplete", "response": {"incomplete_details": {"reason": "content_filter"}}})
    + data({"type": "response.incomplete", "response": {"incomplete_details": {"reason": "max_output_tokens"},
                                                        "usage": {"input_tokens": 1, "output_tokens": 2}}}),
    "truncated_tool": data({"type": "response.output_item.done", "item": {"type": "function_call", "call_id": "c",
                                                                          "name": "f", "arguments": "{\"a\": [1, 2"}}),
    "framing": "data:" + json.dumps({"type": "response.output_text.delta", "delta": "a"}) + "\r\n: keep-alive\ndata\n"
    + "data: [DONE]\nretry: 5\ndata: {not json\n" + "data: " + json.dumps({"type": "response.completed"}),
}

TOOL_ARGUMENTS = [
    '{"a": 1}', '  [1, 2]  ', "```json\n{city: 'Paris', tags: ['a', \"b\",],}\n```", "{a: 'it\\'s \"x\"\\n'}",
    "{'a': [1, 2,], $b-c : true}", '{"a": "b', "", '{} {}', "{a: {b: {c: [", "'unterminated \\",
]

JSON = [
    '{"a": [1, 2.5, -0, 1e400, 18446744073709551615, -9223372036854775808], "b": {"c": null, "c": true}}',
    '"\\ud83d\\ude00 \\u00e9 \\n"', "[" * 130 + "]" * 130, '{"a":1,}', "\"\\ud800\"", "tru",
    json.dumps({"model": "deepseek::deepseek-chat", "request": {
        "messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "u"}],
        "schema_name": "person", "schema": {"type": "object"}},
        "reasoning_effort": None, "service_tier": "flex", "timeout": 120, "idle_timeout": 30.5,
        "stall_timeout": 1e-9, "validation_retries": 2}),
    json.dumps({"model": "m", "model": "n"}), json.dumps({"model": "m", "extra": 1}),
    json.dumps({"model": "m", "request": {"messages": [{"role": "tool", "content": "x"}]}}),
]

SCHEMA = [
    (json.dumps({"type": "object", "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
                 "required": ["name"], "additionalProperties": False}), '{"name": "A", "age": "30"}'),
    (json.dumps({"$schema": "http://json-schema.org/draft-04/schema#", "definitions": {"n": {"type": "number",
                 "minimum": 0, "exclusiveMinimum": True}}, "type": "array", "items": {"$ref": "#/definitions/n"}}),
     '[1, "2.5", -1]'),
    (json.dumps({"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}},
                                    "unevaluatedProperties": False}}, "$ref": "#/$defs/node"}),
     '{"next": {"next": {"x": 1}}}'),
    (json.dumps({"anyOf": [{"type": "string", "pattern": "^[a-z]+$", "format": "email"}, {"enum": [1, [2], {"a": None}]}],
                 "not": {"const": "x"}, "if": {"minLength": 3}, "then": {"maxLength": 5}, "else": False}), '"abcdefg"'),
    (json.dumps({"$schema": "https://json-schema.org/draft/2019-09/schema", "$id": "https://e.example/s",
                 "$recursiveAnchor": True, "type": ["object", "boolean"], "dependentSchemas": {"a": {"required": ["b"]}},
                 "patternProperties": {"^x": {"$recursiveRef": "#"}}, "minProperties": 1}), '{"a": 1, "x1": {"a": 2}}'),
    (json.dumps({"type": "object", "properties": {"n": {"type": ["integer", "string"]}, "b": {"type": "boolean"},
                 "s": {"type": "string"}, "f": {"type": "number", "multipleOf": 0.01}}}),
     '{"n": "-9223372036854775809", "b": "true", "s": [1, true, "x"], "f": "1e308"}'),
    (json.dumps({"$ref": "#/nope"}), "null"),
    (json.dumps({"$ref": "https://elsewhere.example/schema"}), "1"),
    ("true", "{}"),
]

CREDENTIALS = [
    json.dumps({"access_token": "at", "refresh_token": "rt", "expires_at": 1700000000, "scope": "kimi-code",
                "token_type": "Bearer", "expires_in": 900, "device": {"id": [1, 2]}, "zz": None}, indent=2),
    json.dumps({"access_token": "at", "refresh_token": "", "expires_at": 18446744073709551615}),
    json.dumps({"access_token": "at", "refresh_token": "rt", "expires_at": 1.5}),
    json.dumps({"access_token": "new", "expires_in": 3600, "refresh_token": None, "other": 1}),
    json.dumps({"deepseek": {"api_key": "sk-fuzz-secret-1"}, "openrouter": None,
                "bedrock": {"bearer_token": "t", "region": "us-east-1", "default_model": "m"}, "x": 1}),
    json.dumps({"deepseek": "sk-fuzz-secret-2"}),
    json.dumps({"bedrock": {"region": "sk-fuzz-secret-3"}}),
]


def write(target, items):
    d = ROOT / target
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    for name, content in items:
        (d / name).write_bytes(content if isinstance(content, bytes) else content.encode())


def main():
    write("chat_stream", [(k, uncut(v)) for k, v in CHAT.items()]
          + [("text_cut", cut(CHAT["text"], 3, 20, 21, 21)), ("tool_calls_cut", cut(CHAT["tool_calls"], 7, 60, 150))])
    write("responses_stream", [(k, uncut(v)) for k, v in RESPONSES.items()]
          + [("deltas_cut", cut(RESPONSES["deltas"], 1, 40, 41, 90)), ("framing_cut", cut(RESPONSES["framing"], 70, 71))])
    write("tool_arguments", [(f"seed{i}", t) for i, t in enumerate(TOOL_ARGUMENTS)])
    write("json_reader", [(f"seed{i}", t) for i, t in enumerate(JSON)])
    write("schema", [(f"seed{i}", s + "\n" + inst) for i, (s, inst) in enumerate(SCHEMA)])
    write("credentials", [(f"seed{i}", t) for i, t in enumerate(CREDENTIALS)])


if __name__ == "__main__":
    main()
