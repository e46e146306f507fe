import asyncio
from collections.abc import Callable

__version__: str

class NativeError(Exception):
    """Raised with two arguments: (kind, message).

    kind is one of "InvalidRequest", "Cancelled", "Timeout", "Authentication",
    "RateLimited", "ContextLength", "Transport", "StructuredOutput", "Provider".
    message is the outermost message; when the error has causes below it,
    the whole chain is the one entry of __notes__ (PEP 678, also on 3.10).
    """

    args: tuple[str, str]
    __notes__: list[str]

class NativeClient:
    def __init__(self) -> None: ...
    def infer(self, raw: str) -> asyncio.Future[str]:
        """Checks the request envelope at once (raising NativeError
        "InvalidRequest" for text that is not valid Unicode, bad JSON, a bad
        shape or an unusable timeout) and returns a Future of the result JSON
        text; routing, credentials and the request checks fail through the
        Future. Must be called with a running event loop."""
    def list_models(self, source: str) -> asyncio.Future[str]:
        """Returns a Future of one provider's model catalogue as JSON text:
        {"source": str, "models": [{"id": str, "context_window": int,
        "pricing": {"prompt": float, "completion": float},
        "reasoning_levels": [{"effort": str, "description": str}],
        "default_reasoning_effort": str, "service_tiers": [{"id": str,
        "name": str, "description": str}], "supports_image_input":
        bool | None}], "notices": [str]}. context_window, pricing and
        default_reasoning_effort are left out when the catalogue does not
        give them; each notice reads "<provider>: <message>". source is a
        provider name ("codex", "grok", "meta", "deepseek", "kimi"); an
        unknown one, missing credentials and a failed listing fail the
        Future with NativeError as infer does. Must be called with a running
        event loop."""
    def close(self) -> None: ...

def set_diagnostic_sink(
    callback: Callable[[list[tuple[str, str, str, dict[str, str]]]], object] | None,
    loop: asyncio.AbstractEventLoop | None = None,
    level: str = "debug",
) -> None:
    """Installs the process-wide receiver of the core's diagnostics, or with
    None removes it (the default: nothing is collected). Events at `level`
    ("debug", "info" or "warning") and above are queued natively and handed
    to `callback` on `loop` in batches, as a list of (level, target, message,
    fields) tuples; when Python falls behind, the oldest queued events are
    dropped and the next batch begins with a warning that counts them."""
