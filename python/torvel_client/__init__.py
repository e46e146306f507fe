"""Structured LLM inference against hosted providers, from a native core."""

from torvel_client._logging import disable_logging, enable_logging
from torvel_client._native import NativeClient, NativeError, __version__

__all__ = ["NativeClient", "NativeError", "__version__", "enable_logging", "disable_logging"]
