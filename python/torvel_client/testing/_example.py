"""A JSON value that satisfies a JSON Schema, for the simulator's default answer.

Covers what structured-output schemas use in practice: types (also as a
list), properties and required, items and prefixItems, enum and const,
numeric bounds and multipleOf, string lengths and the common formats,
anyOf/oneOf/allOf, and local $ref into $defs or definitions. A construct it
cannot satisfy (a pattern, `not`, contradictory bounds) raises
`UnsatisfiableSchema` naming the place, so the caller can answer with a clear
error instead of a value the module would then reject.
"""

from __future__ import annotations

import math
from typing import Any, TypeAlias

#: Any value a JSON document can hold (null, booleans, numbers, texts,
#: arrays, objects); a schema may put any of them in any keyword.
JSONValue: TypeAlias = Any
#: A JSON Schema in its object form.
Schema: TypeAlias = dict[str, JSONValue]


class UnsatisfiableSchema(ValueError):
    pass


_FORMATS: dict[str, str] = {
    "date-time": "2024-01-01T00:00:00Z",
    "date": "2024-01-01",
    "time": "00:00:00Z",
    "email": "user@example.com",
    "uri": "https://example.com/",
    "uuid": "00000000-0000-4000-8000-000000000000",
    "ipv4": "192.0.2.1",
    "ipv6": "2001:db8::1",
    "hostname": "example.com",
}


def example(schema: JSONValue) -> JSONValue:
    """Returns a value that `schema` accepts."""
    return _Walker(schema).value(schema, "#", 0)


class _Walker:
    def __init__(self, root: JSONValue) -> None:
        self.root = root

    def resolve(self, ref: str, where: str) -> JSONValue:
        if not ref.startswith("#"):
            raise UnsatisfiableSchema(f"{where}: only local $ref is supported, got {ref!r}")
        node = self.root
        for part in [p for p in ref[1:].split("/") if p]:
            part = part.replace("~1", "/").replace("~0", "~")
            if isinstance(node, dict) and part in node:
                node = node[part]
            elif isinstance(node, list) and part.isdigit() and int(part) < len(node):
                node = node[int(part)]
            else:
                raise UnsatisfiableSchema(f"{where}: $ref {ref!r} points nowhere")
        return node

    def value(self, schema: JSONValue, where: str, depth: int) -> JSONValue:
        if depth > 64:
            raise UnsatisfiableSchema(f"{where}: schema nests too deeply (recursive $ref?)")
        if schema is True or schema == {}:
            return None
        if schema is False:
            raise UnsatisfiableSchema(f"{where}: the schema `false` accepts nothing")
        if not isinstance(schema, dict):
            raise UnsatisfiableSchema(f"{where}: a schema must be an object or a boolean")
        if "$ref" in schema:
            target = self.resolve(schema["$ref"], where)
            rest = {k: v for k, v in schema.items() if k != "$ref"}
            schema = _merge(target, rest) if rest else target
            return self.value(schema, where, depth + 1)
        if "allOf" in schema:
            merged = {k: v for k, v in schema.items() if k != "allOf"}
            for i, part in enumerate(schema["allOf"]):
                if isinstance(part, dict) and "$ref" in part:
                    part = self.resolve(part["$ref"], f"{where}/allOf/{i}")
                merged = _merge(merged, part)
            return self.value(merged, where, depth + 1)
        for key in ("anyOf", "oneOf"):
            if key in schema:
                base = {k: v for k, v in schema.items() if k != key}
                errors = []
                for i, option in enumerate(schema[key]):
                    try:
                        return self.value(_merge(base, option) if base else option, f"{where}/{key}/{i}", depth + 1)
                    except UnsatisfiableSchema as exc:
                        errors.append(str(exc))
                raise UnsatisfiableSchema("; ".join(errors) or f"{where}/{key}: no options")
        if "not" in schema:
            raise UnsatisfiableSchema(f"{where}: `not` is not supported")
        if "const" in schema:
            return schema["const"]
        if "enum" in schema:
            if not schema["enum"]:
                raise UnsatisfiableSchema(f"{where}: empty enum")
            return schema["enum"][0]
        kind = schema.get("type")
        if isinstance(kind, list):
            kinds = [k for k in kind if k != "null"] or ["null"]
            kind = kinds[0]
        if kind is None:
            kind = _guess_type(schema)
        maker = getattr(self, f"_{kind}", None)
        if maker is None:
            raise UnsatisfiableSchema(f"{where}: unknown type {kind!r}")
        return maker(schema, where, depth)

    def _null(self, schema: Schema, where: str, depth: int) -> None:
        return None

    def _boolean(self, schema: Schema, where: str, depth: int) -> bool:
        return True

    def _string(self, schema: Schema, where: str, depth: int) -> str:
        if "pattern" in schema:
            raise UnsatisfiableSchema(f"{where}: `pattern` is not supported; script a reply instead")
        fmt: JSONValue = schema.get("format")
        text = _FORMATS.get(fmt, "example")
        low, high = schema.get("minLength", 0), schema.get("maxLength")
        if len(text) < low:
            text = text + "x" * (low - len(text))
        if high is not None and len(text) > high:
            if low > high:
                raise UnsatisfiableSchema(f"{where}: minLength {low} exceeds maxLength {high}")
            text = "x" * max(low, min(high, 1)) if schema.get("format") is None else text[:high]
        return text

    def _integer(self, schema: Schema, where: str, depth: int) -> int:
        return int(self._number(schema, where, depth, integer=True))

    def _number(self, schema: Schema, where: str, depth: int, integer: bool = False) -> float | int:
        given = [schema.get(k) for k in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum")]
        bounds: list[float] = [b for b in given if isinstance(b, (int, float)) and not isinstance(b, bool)]
        step = schema.get("multipleOf")
        candidates: list[float] = [1, 0]
        for b in bounds:
            candidates += [b, b + 1, b - 1, math.ceil(b), math.floor(b), b + 0.5, b - 0.5]
            if step:
                candidates += [math.ceil(b / step) * step, math.floor(b / step) * step,
                               (math.ceil(b / step) + 1) * step, (math.floor(b / step) - 1) * step]
        if len(bounds) >= 2:
            candidates.append(sum(bounds[:2]) / 2)
        if step:
            candidates.append(step)
        for c in candidates:
            if integer and c != int(c):
                continue
            if _within(c, schema):
                return int(c) if integer or c == int(c) else c
        raise UnsatisfiableSchema(f"{where}: no {'integer' if integer else 'number'} satisfies the bounds")

    def _array(self, schema: Schema, where: str, depth: int) -> list[JSONValue]:
        out: list[JSONValue] = []
        prefix = schema.get("prefixItems") or []
        for i, item in enumerate(prefix):
            out.append(self.value(item, f"{where}/prefixItems/{i}", depth + 1))
        want = max(schema.get("minItems", 0), len(out), 1 if schema.get("items") not in (None, False) else 0)
        if "maxItems" in schema:
            want = min(want, schema["maxItems"])
        items = schema.get("items", True)
        while len(out) < want:
            out.append(self.value(items, f"{where}/items", depth + 1))
        if schema.get("uniqueItems") and len(out) > 1 and len({repr(v) for v in out}) < len(out):
            raise UnsatisfiableSchema(f"{where}: cannot make {len(out)} distinct items")
        return out[:want] if "maxItems" in schema else out

    def _object(self, schema: Schema, where: str, depth: int) -> dict[str, JSONValue]:
        out: dict[str, JSONValue] = {}
        props = schema.get("properties") or {}
        required = list(schema.get("required") or [])
        # Every declared property, so that optional members are exercised too.
        for name in list(props) + [r for r in required if r not in props]:
            sub = props.get(name, schema.get("additionalProperties", True))
            if sub is False:
                raise UnsatisfiableSchema(f"{where}: required member {name!r} is not allowed")
            out[name] = self.value(sub if isinstance(sub, (dict, bool)) else True, f"{where}/properties/{name}",
                                   depth + 1)
        return out


def _guess_type(schema: Schema) -> str:
    if any(k in schema for k in ("properties", "required", "additionalProperties")):
        return "object"
    if any(k in schema for k in ("items", "prefixItems", "minItems", "maxItems")):
        return "array"
    if any(k in schema for k in ("minLength", "maxLength", "pattern", "format")):
        return "string"
    if any(k in schema for k in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf")):
        return "number"
    return "null"


def _within(value: float, schema: Schema) -> bool:
    if "minimum" in schema and value < schema["minimum"]:
        return False
    if "maximum" in schema and value > schema["maximum"]:
        return False
    ex_min, ex_max = schema.get("exclusiveMinimum"), schema.get("exclusiveMaximum")
    if isinstance(ex_min, (int, float)) and not isinstance(ex_min, bool) and value <= ex_min:
        return False
    if isinstance(ex_max, (int, float)) and not isinstance(ex_max, bool) and value >= ex_max:
        return False
    step = schema.get("multipleOf")
    if step and abs(value / step - round(value / step)) > 1e-9:
        return False
    return True


def _merge(a: JSONValue, b: JSONValue) -> JSONValue:
    if not isinstance(a, dict) or not isinstance(b, dict):
        return b if isinstance(b, dict) else a
    out = dict(a)
    for key, value in b.items():
        if key == "properties" and isinstance(out.get(key), dict):
            out[key] = {**out[key], **value}
        elif key == "required" and isinstance(out.get(key), list):
            out[key] = list(dict.fromkeys(out[key] + list(value)))
        else:
            out[key] = value
    return out
