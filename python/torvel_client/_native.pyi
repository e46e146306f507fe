import asyncio

__version__: str

class NativeError(Exception):
    """Raised with two arguments: (kind, message).

    kind is one of "InvalidRequest", "Cancelled", "Timeout", "Authentication",
    "RateLimited", "ContextLength", "Transport", "StructuredOutput", "Provider".
    """

    args: tuple[str, str]

class NativeClient:
    def __init__(self) -> None: ...
    def infer(self, raw: str) -> asyncio.Future[str]:
        """Checks the request envelope at once (raising NativeError
        "InvalidRequest") and returns a Future of the result JSON text.
        Must be called with a running event loop."""
    def close(self) -> None: ...
