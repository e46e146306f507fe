"""Forwarding the native core's diagnostics to the standard logging module.

Off by default: nothing is collected until enable_logging() installs a sink.
Events arrive in batches on the event loop they were enabled on, each as
(level, target, message, fields), and become records of the logger
"torvel_client.<target>" (for example "torvel_client.client.core.retry").
The core keeps credentials out of its events; a record's ``torvel_fields``
attribute holds the event's named fields.
"""

from __future__ import annotations

import asyncio
import logging

from torvel_client import _native

__all__ = ["enable_logging", "disable_logging"]

logger = logging.getLogger("torvel_client")

_LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "warning": logging.WARNING}


def _native_level(level: int) -> str:
    if level <= logging.DEBUG:
        return "debug"
    if level <= logging.INFO:
        return "info"
    return "warning"


def _forward(batch: list[tuple[str, str, str, dict[str, str]]]) -> None:
    for level_name, target, message, fields in batch:
        level = _LEVELS.get(level_name, logging.WARNING)
        log = logger.getChild(target) if target else logger
        if not log.isEnabledFor(level):
            continue
        text = message
        if fields:
            text = f"{message} ({', '.join(f'{name}={value}' for name, value in fields.items())})"
        log.log(level, "%s", text, extra={"torvel_target": target, "torvel_fields": dict(fields)})


def enable_logging(level: int = logging.DEBUG, *, loop: asyncio.AbstractEventLoop | None = None) -> None:
    """Sends the core's diagnostics at `level` and above to the logger
    "torvel_client", whose level is set to `level`. Records are made on
    `loop` (by default the running one, so call it from a coroutine or pass
    the loop). Enabling again replaces the previous sink."""
    if not isinstance(level, int) or isinstance(level, bool):
        raise TypeError(f"level must be a logging level (int), not {type(level).__name__}")
    if loop is None:
        loop = asyncio.get_running_loop()
    logger.setLevel(level)
    _native.set_diagnostic_sink(_forward, loop, _native_level(level))


def disable_logging() -> None:
    """Stops collecting diagnostics; events not yet handed over are dropped."""
    _native.set_diagnostic_sink(None)
