"""Structured LLM inference against hosted providers, from a native core."""

from torvel_client._native import NativeClient, NativeError, __version__

__all__ = ["NativeClient", "NativeError", "__version__"]
