"""Structured LLM inference against hosted providers, from a native core."""

from torvel_client._logging import disable_logging, enable_logging
from torvel_client._native import NativeClient, NativeError, __version__
from torvel_client.client import (
    Client,
    InferResult,
    Message,
    ModelCatalog,
    ModelInfo,
    ModelPricing,
    ReasoningLevel,
    ServiceTier,
    SystemMessage,
    Usage,
    UserMessage,
)
from torvel_client.errors import (
    AuthenticationError,
    CallCancelledError,
    ContextLengthError,
    DeadlineExceededError,
    InvalidRequestError,
    ProviderError,
    RateLimitError,
    StructuredOutputError,
    TorvelError,
    TransportError,
)

__all__ = [
    "AuthenticationError",
    "CallCancelledError",
    "Client",
    "ContextLengthError",
    "disable_logging",
    "DeadlineExceededError",
    "enable_logging",
    "InferResult",
    "InvalidRequestError",
    "Message",
    "ModelCatalog",
    "ModelInfo",
    "ModelPricing",
    "NativeClient",
    "NativeError",
    "ProviderError",
    "RateLimitError",
    "ReasoningLevel",
    "ServiceTier",
    "StructuredOutputError",
    "SystemMessage",
    "TorvelError",
    "TransportError",
    "Usage",
    "UserMessage",
    "__version__",
]
