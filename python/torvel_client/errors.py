"""Failures of a call, one class per kind.

Every class here derives from ``NativeError``, so code written against the
envelope API (``except NativeError``, ``kind, message = e.args``) keeps working
when it is handed a client of the typed face, and ``args`` stays
``(kind, message)``.
"""

from __future__ import annotations

from typing import Any, ClassVar

from torvel_client._native import NativeError

__all__ = [
    "TorvelError",
    "InvalidRequestError",
    "CallCancelledError",
    "DeadlineExceededError",
    "AuthenticationError",
    "RateLimitError",
    "ContextLengthError",
    "TransportError",
    "StructuredOutputError",
    "ProviderError",
    "error_class",
    "translate",
]


class TorvelError(NativeError):
    """A failed call: ``kind`` names what went wrong, ``message`` says how.

    When the failure has causes below it, the whole chain is the exception's
    note (``__notes__``), as on the native exception it was made from.
    """

    kind: str
    message: str

    def __init__(self, kind: str, message: str) -> None:
        super().__init__(kind, message)
        self.kind = kind
        self.message = message

    def __str__(self) -> str:
        return f"{self.kind}: {self.message}"

    def __reduce__(self) -> tuple[Any, ...]:
        return (TorvelError, (self.kind, self.message), self.__dict__)


class _KindError(TorvelError):
    # Each subclass fixes its kind, so it is built from the message alone.
    KIND: ClassVar[str]

    def __init__(self, message: str) -> None:
        super().__init__(self.KIND, message)

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.message,), self.__dict__)


class InvalidRequestError(_KindError):
    """The request cannot be sent: a bad envelope, model name, message or schema."""

    KIND = "InvalidRequest"


class CallCancelledError(_KindError):
    """The client was closed before or while the call ran."""

    KIND = "Cancelled"


class DeadlineExceededError(_KindError):
    """The call's overall ``timeout`` passed before an answer was ready."""

    KIND = "Timeout"


class AuthenticationError(_KindError):
    """Credentials are missing, unreadable, expired or refused."""

    KIND = "Authentication"


class RateLimitError(_KindError):
    """The provider kept refusing for rate or quota limits."""

    KIND = "RateLimited"


class ContextLengthError(_KindError):
    """The conversation does not fit the model's context window."""

    KIND = "ContextLength"


class TransportError(_KindError):
    """The provider could not be reached, or the connection or stream broke."""

    KIND = "Transport"


class StructuredOutputError(_KindError):
    """The model's answer never satisfied the schema (or could not be read as JSON)."""

    KIND = "StructuredOutput"


class ProviderError(_KindError):
    """Any other failure the provider reported or caused."""

    KIND = "Provider"


_BY_KIND: dict[str, type[_KindError]] = {
    cls.KIND: cls
    for cls in (
        InvalidRequestError,
        CallCancelledError,
        DeadlineExceededError,
        AuthenticationError,
        RateLimitError,
        ContextLengthError,
        TransportError,
        StructuredOutputError,
        ProviderError,
    )
}


def error_class(kind: str) -> type[TorvelError]:
    """The class that failures of ``kind`` are raised as (``TorvelError``
    itself for a kind this version does not know)."""
    return _BY_KIND.get(kind, TorvelError)


def translate(error: NativeError) -> TorvelError:
    """The typed exception for a native one, with its notes (the cause chain)."""
    if isinstance(error, TorvelError):
        return error
    args = error.args
    if len(args) == 2 and isinstance(args[0], str) and isinstance(args[1], str):
        kind, message = args
    else:
        # Not made by the native module; keep whatever it says.
        kind, message = "Provider", " ".join(str(a) for a in args)
    cls = _BY_KIND.get(kind)
    typed = cls(message) if cls is not None else TorvelError(kind, message)
    notes = getattr(error, "__notes__", None)
    if isinstance(notes, list):
        typed.__notes__ = list(notes)
    return typed
