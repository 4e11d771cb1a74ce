"""The request headers exactly as they arrived.

http.server parses the headers and loses the blanks after each colon; the
request log and the Ext-Data check need them. So the request stream is
wrapped and the lines read through readline, which http.server uses for
the request line and the headers only, are kept.
"""

from collections.abc import Sequence
from typing import BinaryIO

# (name, value after the colon, leading blanks kept), in received order.
RawHeaders = list[tuple[str, str]]


class LineRecorder:
    """Wraps the request stream and keeps the lines read through readline."""

    def __init__(self, stream: BinaryIO) -> None:
        self._stream = stream
        self.lines: list[bytes] = []

    def readline(self, limit: int = -1) -> bytes:
        line = self._stream.readline(limit)
        self.lines.append(line)
        return line

    def read(self, size: int = -1) -> bytes:
        return self._stream.read(size)

    def close(self) -> None:
        self._stream.close()


def find_header(headers: Sequence[tuple[str, str]], name: str) -> str | None:
    """The first value of a header, exactly as it followed the colon; the
    name's letter case aside."""
    for key, value in headers:
        if key.strip().lower() == name.lower():
            return value
    return None


def raw_header_lines(lines: list[bytes]) -> RawHeaders:
    """(name, value) pairs from the recorded lines (the request line
    first), values exactly as sent after the colon; folded lines join their
    header."""
    headers: RawHeaders = []
    for line in lines[1:]:
        text = line.decode("latin-1").rstrip("\r\n")
        if not text:
            break
        if text[0] in " \t" and headers:
            headers[-1] = (headers[-1][0], headers[-1][1] + "\r\n" + text)
            continue
        name, _, value = text.partition(":")
        headers.append((name, value))
    return headers
