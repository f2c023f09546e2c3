# SPDX-License-Identifier: MIT
"""Paths and texts on their way into and out of the library."""
from __future__ import annotations

import os
from typing import Optional, Union

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def encode_path(path: PathArg) -> bytes:
    """The bytes of a path for the library; a clear ValueError or TypeError for what it cannot
    take, before anything is asked."""
    raw = os.fsencode(path)
    if not raw:
        raise ValueError("tev: the path is empty")
    if b"\0" in raw:
        raise ValueError(f"tev: the path {os.fsdecode(raw)!r} holds a NUL character")
    return raw


def encode_text(text: Optional[str], what: str) -> Optional[bytes]:
    """A reason or an application name for the library: None stays None (the library's
    default). Characters that are no UTF-8 are refused, as the library writes bytes."""
    if text is None:
        return None
    if not isinstance(text, str):
        raise TypeError(f"tev: the {what} must be a str or None, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"tev: the {what} holds a NUL character")
    return text.encode("utf-8", "surrogateescape")


def decode(raw: Optional[bytes]) -> str:
    """A text the library handed out; bytes that are no UTF-8 come back as they came, as the
    file system's encoding carries them (os.fsencode gives the bytes again)."""
    return os.fsdecode(raw) if raw is not None else ""


def shown(path: PathArg) -> str:
    """A path as messages show it."""
    return os.fsdecode(os.fspath(path))
