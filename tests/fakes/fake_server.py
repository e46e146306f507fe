"""The scriptable fake provider used by both test suites.

The server itself lives in the package (torvel_client/testing/_server.py),
where it backs the offline simulator that users run in their own tests. This
file re-exports it so that tests can `from fake_server import FakeServer` and
the native suites can run it as a program, without the extension module being
built or importable: the engine is loaded straight from the source tree by
its path, never through `import torvel_client` (which would need `_native`).
"""

import importlib.util
import os
import sys

_NAME = "torvel_fake_server_engine"
_ENGINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "python", "torvel_client", "testing", "_server.py")


def _load():
    if _NAME in sys.modules:
        return sys.modules[_NAME]
    spec = importlib.util.spec_from_file_location(_NAME, os.path.normpath(_ENGINE))
    module = importlib.util.module_from_spec(spec)
    # Registered before it runs: dataclasses look their module up by name.
    sys.modules[_NAME] = module
    spec.loader.exec_module(module)
    return module


_engine = _load()

CONTROL_PREFIX = _engine.CONTROL_PREFIX
Chunk = _engine.Chunk
FakeServer = _engine.FakeServer
RecordedRequest = _engine.RecordedRequest
ScriptError = _engine.ScriptError
ScriptedResponse = _engine.ScriptedResponse
Server = _engine.Server
State = _engine.State
main = _engine.main
parse_response = _engine.parse_response
parse_script = _engine.parse_script

__doc__ = __doc__ + "\n" + (_engine.__doc__ or "")

if __name__ == "__main__":
    main()
