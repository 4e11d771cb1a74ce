"""Scripted faults: what the next matching requests get instead of a
correct answer.

A test adds faults through the admin endpoint; each request takes the
first fault (in the order added) whose match fits it and that has uses
left. A fault is a JSON object; docs/devserver.md lists the fields.
Everything is checked when the fault is added, so that a typo fails the
test at once instead of silently matching nothing.
"""

import base64
import binascii
import threading

from .reply import VERIFY_MODES

_MATCH_KEYS = ("a", "m", "path", "scheme", "method")
_FIELDS = {
    "match", "count", "persistent", "process", "result", "status", "body_text", "body_b64",
    "body_size", "body_fill", "verify", "content_length", "drop_after", "drop_mode",
    "delay_ms", "headers",
}
MAX_BODY_SIZE = 64 * 1024 * 1024
MAX_DELAY_MS = 120 * 1000


class FaultError(ValueError):
    """A fault description that cannot be used; the message says why."""


def _latin1(text):
    """Header text goes out one byte per character."""
    try:
        text.encode("latin-1")
        return True
    except UnicodeEncodeError:
        return False


def _int_field(fields, name, low, high):
    value = fields[name]
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise FaultError("%s must be a whole number from %d to %d" % (name, low, high))
    return value


class Fault:
    """One validated fault with its remaining uses."""

    def __init__(self, fault_id, fields):
        if not isinstance(fields, dict):
            raise FaultError("a fault is a JSON object")
        unknown = sorted(set(fields) - _FIELDS)
        if unknown:
            raise FaultError("unknown fault field(s): %s" % ", ".join(unknown))
        self.id = fault_id
        self.fields = fields

        match = fields.get("match", {})
        if not isinstance(match, dict) or set(match) - set(_MATCH_KEYS) or \
                not all(isinstance(v, str) for v in match.values()):
            raise FaultError("match is an object of text values keyed by %s" % ", ".join(_MATCH_KEYS))
        self.match = match

        self.persistent = bool(fields.get("persistent", False))
        self.remaining = _int_field(fields, "count", 1, 1000000) if "count" in fields else 1
        self.used = 0

        self.has_result = "result" in fields
        if self.has_result:
            result = fields["result"]
            if not (result is None or isinstance(result, str) or
                    (isinstance(result, int) and not isinstance(result, bool))):
                raise FaultError("result is a number, a verbatim text, or null for no header")
            if isinstance(result, str) and (any(c in result for c in "\r\n") or not _latin1(result)):
                raise FaultError("result text must be Latin-1 without line breaks")
        self.status = _int_field(fields, "status", 100, 999) if "status" in fields else None
        self.process = fields.get("process", not (self.has_result or self.status is not None))
        if not isinstance(self.process, bool):
            raise FaultError("process is true or false")

        bodies = [k for k in ("body_text", "body_b64", "body_size") if k in fields]
        if len(bodies) > 1:
            raise FaultError("give at most one of body_text, body_b64, body_size")
        self.body = None
        if "body_text" in fields:
            if not isinstance(fields["body_text"], str):
                raise FaultError("body_text is text")
            self.body = fields["body_text"].encode("utf-8")
        elif "body_b64" in fields:
            try:
                self.body = base64.b64decode(fields["body_b64"], validate=True)
            except (binascii.Error, TypeError, ValueError):
                raise FaultError("body_b64 is not valid Base64") from None
        elif "body_size" in fields:
            size = _int_field(fields, "body_size", 0, MAX_BODY_SIZE)
            fill = fields.get("body_fill", "x")
            if not isinstance(fill, str) or not fill:
                raise FaultError("body_fill is a non-empty text")
            pattern = fill.encode("utf-8")
            self.body = (pattern * (size // len(pattern) + 1))[:size]
        if "body_fill" in fields and "body_size" not in fields:
            raise FaultError("body_fill goes with body_size")

        self.verify = fields.get("verify")
        if self.verify is not None and self.verify not in VERIFY_MODES:
            raise FaultError("verify is one of %s" % ", ".join(VERIFY_MODES))

        self.content_length = "auto"
        if "content_length" in fields:
            value = fields["content_length"]
            if value == "missing":
                self.content_length = None
            else:
                self.content_length = _int_field(fields, "content_length", 0, 2 ** 31 - 1)

        self.drop_after = _int_field(fields, "drop_after", 0, MAX_BODY_SIZE) if "drop_after" in fields else None
        self.drop_mode = fields.get("drop_mode", "close")
        if self.drop_mode not in ("close", "reset"):
            raise FaultError("drop_mode is close or reset")
        self.delay_ms = _int_field(fields, "delay_ms", 0, MAX_DELAY_MS) if "delay_ms" in fields else 0

        self.headers = []
        for pair in fields.get("headers", []):
            if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(x, str) for x in pair)) \
                    or not pair[0] or any(c in "".join(pair) for c in "\r\n") or ":" in pair[0] \
                    or not _latin1("".join(pair)):
                raise FaultError("headers is a list of [name, value] Latin-1 text pairs without "
                                 "line breaks")
            self.headers.append((pair[0], pair[1]))

    def matches(self, info):
        return all(info.get(key) == value for key, value in self.match.items())

    def apply(self, reply, default_body):
        """Bends a reply the way this fault says.

        When the request was not processed (a scripted result or status),
        reply is a bare answer and default_body(result) gives the body a
        real server would send with that result.
        """
        if self.has_result:
            reply.api_result = self.fields["result"]
        if self.status is not None:
            reply.status = self.status
        if self.body is not None:
            reply.body = self.body
        elif not self.process:
            reply.body = default_body(reply.api_result)
        if self.verify is not None:
            reply.verify_mode = self.verify
        reply.content_length = self.content_length
        reply.drop_after = self.drop_after
        reply.drop_mode = self.drop_mode
        reply.delay_ms = self.delay_ms
        reply.extra_headers.extend(self.headers)
        return reply

    def describe(self):
        return {"id": self.id, "fields": self.fields, "remaining": None if self.persistent else self.remaining,
                "used": self.used}


class FaultPlan:
    """The ordered list of pending faults; thread-safe."""

    def __init__(self):
        self._lock = threading.Lock()
        self._faults = []
        self._next_id = 1

    def add(self, fields):
        with self._lock:
            fault = Fault(self._next_id, fields)
            self._next_id += 1
            self._faults.append(fault)
            return fault.id

    def take(self, info):
        """The fault for a request described by info (a, m, path, scheme,
        method), with one use consumed; None when nothing matches."""
        with self._lock:
            for fault in self._faults:
                if fault.matches(info):
                    fault.used += 1
                    if not fault.persistent:
                        fault.remaining -= 1
                        if fault.remaining == 0:
                            self._faults.remove(fault)
                    return fault
            return None

    def pending(self):
        with self._lock:
            return [f.describe() for f in self._faults]

    def clear(self):
        with self._lock:
            count = len(self._faults)
            self._faults.clear()
            return count
