"""One answer on its way to the wire.

The data API fills a Reply with what a correct server says; a scripted
fault then bends it (other result, broken digest, wrong length, cut
connection). Headers are rendered last, so that the digest always covers
the body that is really sent unless a fault asks otherwise.
"""

import enum
import http
from dataclasses import dataclass, field

from . import protocol

# An API-RESULT value: a code, or a text a fault sends verbatim.
ApiResult = int | str


class VerifyMode(enum.Enum):
    """The API-VERIFY header a fault asks for; the values are the fault's
    "verify" texts."""

    CORRECT = "correct"
    WRONG = "wrong"      # a well-formed digest of something else
    UPPER = "upper"      # the correct digest in upper case
    MISSING = "missing"  # no header


class DropMode(enum.Enum):
    """How a cut connection ends; the values are the fault's "drop_mode"."""

    CLOSE = "close"  # FIN
    RESET = "reset"  # RST


class LengthHeader(enum.Enum):
    """Content-Length other than a stated number."""

    TRUE = enum.auto()     # the length of the body sent
    MISSING = enum.auto()  # no header


@dataclass(frozen=True)
class Cut:
    """The connection cut after `after` body bytes."""

    after: int
    mode: DropMode = DropMode.CLOSE


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: str = "text/plain"
    # None: no API-RESULT header.
    api_result: ApiResult | None = None
    # The stamp the request carried; the digest of a success covers it.
    verify_stamp: bytes | None = None
    # The request number the answer carries back (raised on the wire).
    vt: int | None = None
    # None: a correct digest on success only, none otherwise.
    verify_mode: VerifyMode | None = None
    # A number states a length, whatever the body's.
    content_length: int | LengthHeader = LengthHeader.TRUE
    extra_headers: list[tuple[str, str]] = field(default_factory=list)
    cut: Cut | None = None
    delay_ms: int = 0
    # Above 0: the body goes one byte at a time, this many milliseconds apart.
    trickle_ms: int = 0
    # The body holds a secret (a user key): the request log leaves it out.
    secret: bool = False

    def header_lines(self) -> list[tuple[str, str]]:
        """(name, value) pairs in sending order, Content-Length included."""
        headers = [("Content-Type", self.content_type)]
        if self.api_result is not None:
            headers.append(("API-RESULT", str(self.api_result)))
        digest = self._digest()
        if digest is not None:
            headers.append(("API-VERIFY", digest))
        if self.vt is not None:
            headers.append(("vt", str(self.vt + protocol.VT_OFFSET)))
        headers.extend(self.extra_headers)
        if self.content_length is LengthHeader.TRUE:
            headers.append(("Content-Length", str(len(self.body))))
        elif self.content_length is not LengthHeader.MISSING:
            headers.append(("Content-Length", str(self.content_length)))
        headers.append(("Connection", "close"))
        return headers

    def head_bytes(self) -> bytes:
        try:
            reason = http.HTTPStatus(self.status).phrase
        except ValueError:
            reason = "Scripted"
        lines = ["HTTP/1.0 %d %s" % (self.status, reason)]
        lines.extend("%s: %s" % pair for pair in self.header_lines())
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _digest(self) -> str | None:
        mode = self.verify_mode
        if mode is None:
            mode = VerifyMode.CORRECT if self.api_result == protocol.RESULT_OK else VerifyMode.MISSING
        if mode is VerifyMode.MISSING:
            return None
        stamp = self.verify_stamp or b""
        correct = protocol.response_verify(stamp, self.body)
        if mode is VerifyMode.CORRECT:
            return correct
        if mode is VerifyMode.UPPER:
            return correct.upper()
        wrong = protocol.response_verify(stamp, self.body + b"\0")
        return wrong if wrong != correct else "0" * 32
