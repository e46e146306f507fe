import asyncio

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
        """A Future of one provider's model catalogue as JSON text:
        {"source": ..., "models": [...], "notices": [...]}. Errors come as
        NativeError, as for infer. Absent from builds that predate it."""
    def close(self) -> None: ...
