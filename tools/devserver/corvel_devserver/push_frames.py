"""Frames of the message server and the admin's description of a send.

A frame on the wire: one lead byte (not examined by the client), the
length byte L = the number of bytes that follow it, the message id as a
little-endian uint32, then the payload; so L = 4 + payload length, and a
frame is L + 2 bytes long.

A send description (POST /admin/push/send) is checked whole before a
byte is written, so a typo never leaves half a send on the wire.
"""

import base64
import binascii
import struct
from collections.abc import Mapping
from typing import Any

MAX_PAYLOAD_FOR_LENGTH_BYTE = 255 - 4
MAX_REPEAT = 10000000
MAX_WRITE_GAP_MS = 60000
MAX_INTERVAL_US = 10000000
DEFAULT_WRITE_GAP_MS = 100
MAX_IDS = 100000
MAX_ID = 2 ** 32 - 1
_SEND_FIELDS = {"sid", "frames", "ids", "raw_b64", "split", "write_gap_ms", "repeat", "interval_us"}
_FRAME_FIELDS = {"id", "payload_b64", "lead", "length_byte"}


class PushError(Exception):
    """A push request that cannot be carried out; status is the admin's
    HTTP answer, extra goes into its JSON body."""

    def __init__(self, message: str, status: int = 400, **extra: Any) -> None:
        super().__init__(message)
        self.status = status
        self.extra = extra


def encode_frame(message_id: int, payload: bytes = b"", lead: int = 0,
                 length_byte: int | None = None) -> bytes:
    """One frame; length_byte replaces the true L (to send a lying one)."""
    if length_byte is None:
        if len(payload) > MAX_PAYLOAD_FOR_LENGTH_BYTE:
            raise PushError("a payload of %d bytes does not fit the length byte (at most %d); "
                            "give length_byte to send it anyway" % (len(payload), MAX_PAYLOAD_FOR_LENGTH_BYTE))
        length_byte = 4 + len(payload)
    return struct.pack("<BBI", lead, length_byte, message_id) + payload


def _whole(fields: Mapping[str, Any], name: str, low: int, high: int, default: Any = None) -> Any:
    if name not in fields:
        return default
    value = fields[name]
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise PushError("%s is a whole number from %d to %d" % (name, low, high))
    return value


def _b64(fields: Mapping[str, Any], name: str) -> bytes:
    try:
        return base64.b64decode(fields.get(name, ""), validate=True)
    except (binascii.Error, TypeError, ValueError):
        raise PushError("%s is not valid Base64" % name) from None


def _frame(index: int, fields: Any) -> bytes:
    if not isinstance(fields, dict):
        raise PushError("frame %d is a JSON object" % index)
    unknown = sorted(set(fields) - _FRAME_FIELDS)
    if unknown:
        raise PushError("frame %d: unknown field(s) %s" % (index, ", ".join(unknown)))
    if "id" not in fields:
        raise PushError("frame %d has no id" % index)
    try:
        return encode_frame(_whole(fields, "id", 0, 2 ** 32 - 1), _b64(fields, "payload_b64"),
                            _whole(fields, "lead", 0, 255, 0), _whole(fields, "length_byte", 0, 255))
    except PushError as problem:
        raise PushError("frame %d: %s" % (index, problem)) from None


def parse_ids(text: Any) -> list[int]:
    """Message ids from a text of ids and ranges: "7001, 7002 8000-8003"
    (commas or blanks between them, a range's ends included)."""
    if not isinstance(text, str):
        raise PushError("ids is a text of message ids and ranges, e.g. \"7001, 8000-8003\"")
    ids: list[int] = []
    for item in text.replace(",", " ").split():
        low, dash, high = item.partition("-")
        try:
            first = int(low, 10)
            last = int(high, 10) if dash else first
        except ValueError:
            raise PushError("ids: %r is neither an id nor a range like 8000-8003" % item) from None
        if not 0 <= first <= last <= MAX_ID:
            raise PushError("ids: %s runs from 0 to %d, low end first" % (item, MAX_ID))
        if len(ids) + last - first + 1 > MAX_IDS:
            raise PushError("ids: at most %d messages in one send" % MAX_IDS)
        ids.extend(range(first, last + 1))
    if not ids:
        raise PushError("ids names no message")
    return ids


class SendPlan:
    """What one send writes: pieces (the bytes cut at the split offsets),
    repeated `repeat` times, `gap` seconds between the pieces of one round
    and rounds started `interval` seconds apart (0: as fast as the socket
    takes them)."""

    def __init__(self, fields: Mapping[str, Any]) -> None:
        unknown = sorted(set(fields) - _SEND_FIELDS)
        if unknown:
            raise PushError("unknown field(s): %s" % ", ".join(unknown))
        sid = fields.get("sid")
        if sid is not None and not isinstance(sid, str):
            raise PushError("sid is text")
        self.sid: str | None = sid
        if len([k for k in ("frames", "ids", "raw_b64") if k in fields]) != 1:
            raise PushError("give frames, ids or raw_b64, one of them")
        if "ids" in fields:
            data = b"".join(encode_frame(i) for i in parse_ids(fields["ids"]))
        elif "frames" in fields:
            frames = fields["frames"]
            if not isinstance(frames, list) or not frames:
                raise PushError("frames is a non-empty list of frame objects")
            data = b"".join(_frame(i, f) for i, f in enumerate(frames))
        else:
            data = _b64(fields, "raw_b64")
            if not data:
                raise PushError("raw_b64 holds no bytes")
        self.pieces = self._cut(data, fields.get("split", []))
        self.gap = _whole(fields, "write_gap_ms", 0, MAX_WRITE_GAP_MS, DEFAULT_WRITE_GAP_MS) / 1000.0
        self.repeat = _whole(fields, "repeat", 1, MAX_REPEAT, 1)
        self.interval = _whole(fields, "interval_us", 0, MAX_INTERVAL_US, 0) / 1000000.0

    @staticmethod
    def _cut(data: bytes, offsets: Any) -> list[bytes]:
        if not isinstance(offsets, list) or not all(
                isinstance(o, int) and not isinstance(o, bool) for o in offsets):
            raise PushError("split is a list of byte offsets")
        bounds = [0] + offsets + [len(data)]
        if any(a >= b for a, b in zip(bounds, bounds[1:])):
            raise PushError("split offsets rise strictly and lie inside the %d bytes" % len(data))
        return [data[a:b] for a, b in zip(bounds, bounds[1:])]
