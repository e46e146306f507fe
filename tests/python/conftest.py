import json
import os
import sys

import pytest

from torvel_client.testing import isolation
# The fixture users get from the package's pytest plugin; imported here so
# that the suite has it whether or not the package is installed.
from torvel_client.testing.pytest_plugin import torvel_simulator  # noqa: F401

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))

# Traffic to the fake servers must never go through a proxy from the environment.
for _var in ("no_proxy", "NO_PROXY"):
    _hosts = [h for h in os.environ.get(_var, "").split(",") if h]
    os.environ[_var] = ",".join(_hosts + ["127.0.0.1", "localhost", "::1"])


def envelope(**overrides):
    """A well-formed request envelope; keyword arguments replace members
    (a value of ... removes the member)."""
    env = {
        "model": "deepseek::deepseek-chat",
        "request": {
            "messages": [
                {"role": "system", "content": "You extract data."},
                {"role": "user", "content": "Alice is 30."},
            ],
            "schema_name": "person",
            "schema": {
                "type": "object",
                "properties": {"name": {"type": "string"}, "age": {"type": "integer"}},
                "required": ["name", "age"],
                "additionalProperties": False,
            },
        },
        "reasoning_effort": None,
        "service_tier": None,
        "timeout": 30,
        "idle_timeout": 10,
        "stall_timeout": 10,
        "validation_retries": 1,
    }
    for key, value in overrides.items():
        if value is ...:
            env.pop(key, None)
        else:
            env[key] = value
    return json.dumps(env)


@pytest.fixture
def make_envelope():
    return envelope


@pytest.fixture
def isolated_home(tmp_path, monkeypatch):
    """A temporary HOME with no provider credentials and no provider
    variables from the surrounding environment."""
    home = tmp_path / "home"
    home.mkdir()
    # The same isolation the simulator applies, without its endpoints and logins.
    for var, value in isolation(home).items():
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, value)
    return home
