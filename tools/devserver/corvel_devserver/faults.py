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
import enum
import threading
from collections.abc import Callable, Collection, Mapping
from dataclasses import dataclass, field
from typing import Any

from .changes import nothing
from .reply import ApiResult, Cut, DropMode, LengthHeader, Reply, VerifyMode

MATCH_KEYS = ("a", "m", "path", "scheme", "method")
# What a request can show a match: its scheme, and a method the listeners
# serve (any other gets 501 before a fault is looked at).
SCHEMES = ("http", "https")
METHODS = ("GET", "POST", "PUT", "DELETE")
# Paths whose requests never take a fault.
UNFAULTED_PATHS = ("/admin", "/console")
# (a, m) pairs of the data API's methods, for a and m of a match.
Actions = Collection[tuple[str | None, str | None]]
MAX_BODY_SIZE = 64 * 1024 * 1024
MAX_DELAY_MS = 120 * 1000
MAX_TRICKLE_MS = 10 * 1000
MAX_COUNT = 1000000
MAX_CONTENT_LENGTH = 2 ** 31 - 1


class FieldKind(enum.StrEnum):
    """What a fault field's value is, for a form or a command line."""

    MATCH = "match"        # an object of MATCH_KEYS text values
    WHOLE = "whole"        # a whole number from low to high
    FLAG = "flag"          # true or false
    RESULT = "result"      # a number, a text sent verbatim, or null
    TEXT = "text"
    BASE64 = "base64"
    CHOICE = "choice"      # one of choices
    LENGTH = "length"      # a whole number from low to high, or "missing"
    HEADERS = "headers"    # a list of [name, value]


@dataclass(frozen=True)
class FieldSpec:
    """One fault field: what the checks below accept, and what the
    console's form and the admin command offer (GET /admin/faults/fields)."""

    name: str
    kind: FieldKind
    what: str
    low: int | None = None
    high: int | None = None
    choices: tuple[str, ...] = ()
    default: str | None = None

    def describe(self) -> dict[str, Any]:
        described: dict[str, Any] = {"name": self.name, "kind": self.kind.value, "what": self.what}
        if self.low is not None:
            described.update(low=self.low, high=self.high)
        if self.choices:
            described["choices"] = list(self.choices)
        if self.default is not None:
            described["default"] = self.default
        return described


# Every field a fault may have, in the order a form shows them;
# docs/devserver.md has the same table.
FIELD_SPECS = (
    FieldSpec("match", FieldKind.MATCH, "the requests it takes: all given must equal the "
              "request's; none: any request", choices=MATCH_KEYS),
    FieldSpec("count", FieldKind.WHOLE, "uses before it is gone", 1, MAX_COUNT, default="1"),
    FieldSpec("persistent", FieldKind.FLAG, "stays until the faults are cleared", default="false"),
    FieldSpec("result", FieldKind.RESULT, "the API-RESULT value: a number, a text sent verbatim, "
              "or null for no header"),
    FieldSpec("status", FieldKind.WHOLE, "the HTTP status", 100, 999),
    FieldSpec("process", FieldKind.FLAG, "whether the request still reaches the data API",
              default="false with result or status, else true"),
    FieldSpec("body_text", FieldKind.TEXT, "the answer body instead, as UTF-8"),
    FieldSpec("body_b64", FieldKind.BASE64, "the answer body instead, as bytes"),
    FieldSpec("body_size", FieldKind.WHOLE, "an answer body of this many bytes of body_fill",
              0, MAX_BODY_SIZE),
    FieldSpec("body_fill", FieldKind.TEXT, "what body_size repeats", default="x"),
    FieldSpec("verify", FieldKind.CHOICE, "the API-VERIFY header",
              choices=tuple(m.value for m in VerifyMode),
              default="a correct digest on result 1 only"),
    FieldSpec("content_length", FieldKind.LENGTH, "a Content-Length to announce instead",
              0, MAX_CONTENT_LENGTH),
    FieldSpec("drop_after", FieldKind.WHOLE, "send only this many body bytes, then cut the "
              "connection", 0, MAX_BODY_SIZE),
    FieldSpec("drop_mode", FieldKind.CHOICE, "how the cut ends the connection",
              choices=tuple(m.value for m in DropMode), default=DropMode.CLOSE.value),
    FieldSpec("delay_ms", FieldKind.WHOLE, "wait this long before answering", 0, MAX_DELAY_MS),
    FieldSpec("trickle_ms", FieldKind.WHOLE, "send the body one byte at a time, this long apart",
              0, MAX_TRICKLE_MS),
    FieldSpec("headers", FieldKind.HEADERS, "extra [name, value] header lines"),
)
SPECS = {spec.name: spec for spec in FIELD_SPECS}
FIELDS = tuple(SPECS)

# What a request offers to a match: the values of MATCH_KEYS (a and m are
# None when the request has none).
RequestFacts = Mapping[str, str | None]
# The body a real answer with this result carries.
DefaultBody = Callable[[ApiResult | None], bytes]


class FaultError(ValueError):
    """A fault description that cannot be used; the message says why, and
    for a value outside a known set, field names it and allowed lists the
    values that can match."""

    def __init__(self, message: str, field: str | None = None,
                 allowed: list[str] | None = None) -> None:
        super().__init__(message)
        self.field = field
        self.allowed = allowed

    def details(self) -> dict[str, Any]:
        return {} if self.field is None else {"field": self.field, "allowed": self.allowed}


def match_values(actions: Actions | None) -> dict[str, list[str]]:
    """The values each match key can take, as far as they are a known set
    (path is any path but the unfaulted ones)."""
    values = {"scheme": list(SCHEMES), "method": list(METHODS)}
    if actions is not None:
        values["a"] = sorted({a for a, _ in actions if a is not None})
        values["m"] = sorted({m for _, m in actions if m is not None})
    return values


def _check_match(match: dict[str, str], actions: Actions | None) -> None:
    """Refuses a match value no request can have, so that a typo fails at
    once instead of matching nothing."""
    known = match_values(actions)
    for key in ("scheme", "method", "a", "m"):
        if key in match and key in known and match[key] not in known[key]:
            raise FaultError("match.%s is one of %s, not %r" % (key, ", ".join(known[key]),
                                                              match[key]),
                             "match." + key, known[key])
    if actions is not None and "a" in match and "m" in match:
        pairs = sorted(m for a, m in actions if a == match["a"] and m is not None)
        if match["m"] not in pairs:
            raise FaultError("match.m with a=%s is one of %s, not %r" % (
                match["a"], ", ".join(pairs), match["m"]), "match.m", pairs)
    path = match.get("path")
    if path is not None:
        if not path.startswith("/") or any(c in path for c in "? ") or \
                any(ord(c) < 0x21 or ord(c) == 0x7f for c in path):
            raise FaultError("match.path is a request path without its query, starting with / "
                             "(/api.php, /proxyerr.php or any other), not %r" % path,
                             "match.path", ["/api.php", "/proxyerr.php", "/<any other path>"])
        if any(path == p or path.startswith(p + "/") for p in UNFAULTED_PATHS):
            raise FaultError("match.path %s: requests to /admin/ and /console/ take no fault"
                             % path, "match.path", ["/api.php", "/proxyerr.php",
                                                    "/<any other path>"])


def _latin1(text: str) -> bool:
    """Header text goes out one byte per character."""
    try:
        text.encode("latin-1")
        return True
    except UnicodeEncodeError:
        return False


def _int_field(fields: Mapping[str, Any], name: str) -> int:
    """A whole-number field within the bounds of its spec."""
    low, high = SPECS[name].low, SPECS[name].high
    assert low is not None and high is not None, name
    value = fields[name]
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise FaultError("%s must be a whole number from %d to %d" % (name, low, high))
    return value


@dataclass(frozen=True)
class ScriptedResult:
    """The API-RESULT a fault puts on the answer; None sends no header."""

    value: ApiResult | None


@dataclass(frozen=True)
class AnswerChange:
    """What a fault does to an answer."""

    result: ScriptedResult | None = None
    status: int | None = None
    # Whether the request still reaches the data API.
    process: bool = True
    body: bytes | None = None
    verify: VerifyMode | None = None
    content_length: int | LengthHeader = LengthHeader.TRUE
    cut: Cut | None = None
    delay_ms: int = 0
    headers: tuple[tuple[str, str], ...] = ()
    trickle_ms: int = 0

    @classmethod
    def parse(cls, fields: Mapping[str, Any]) -> "AnswerChange":
        """The change the fault fields describe; FaultError says what is
        wrong with them."""
        result = None
        if "result" in fields:
            value = fields["result"]
            if not (value is None or isinstance(value, str) or
                    (isinstance(value, int) and not isinstance(value, bool))):
                raise FaultError("result is a number, a verbatim text, or null for no header")
            if isinstance(value, str) and (any(c in value for c in "\r\n") or not _latin1(value)):
                raise FaultError("result text must be Latin-1 without line breaks")
            result = ScriptedResult(value)
        status = _int_field(fields, "status") if "status" in fields else None
        process = fields.get("process", result is None and status is None)
        if not isinstance(process, bool):
            raise FaultError("process is true or false")
        # One at a time, so that of several mistakes the same one is named
        # first every time.
        body = _body(fields)
        verify = _verify(fields)
        content_length = _content_length(fields)
        cut = _cut(fields)
        delay_ms = _int_field(fields, "delay_ms") if "delay_ms" in fields else 0
        headers = _headers(fields)
        trickle_ms = _int_field(fields, "trickle_ms") if "trickle_ms" in fields else 0
        return cls(result=result, status=status, process=process, body=body, verify=verify,
                   content_length=content_length, cut=cut, delay_ms=delay_ms, headers=headers,
                   trickle_ms=trickle_ms)

    def apply(self, reply: Reply, default_body: DefaultBody) -> Reply:
        """Bends a reply the way this change says.

        When the request was not processed (a scripted result or status),
        reply is a bare answer and default_body(result) gives the body a
        real server would send with that result.
        """
        if self.result is not None:
            reply.api_result = self.result.value
        if self.status is not None:
            reply.status = self.status
        if self.body is not None:
            reply.body = self.body
        elif not self.process:
            reply.body = default_body(reply.api_result)
        if self.verify is not None:
            reply.verify_mode = self.verify
        reply.content_length = self.content_length
        reply.cut = self.cut
        reply.delay_ms = self.delay_ms
        reply.trickle_ms = self.trickle_ms
        reply.extra_headers.extend(self.headers)
        return reply


def _body(fields: Mapping[str, Any]) -> bytes | None:
    bodies = [k for k in ("body_text", "body_b64", "body_size") if k in fields]
    if len(bodies) > 1:
        raise FaultError("give at most one of body_text, body_b64, body_size")
    body = None
    if "body_text" in fields:
        if not isinstance(fields["body_text"], str):
            raise FaultError("body_text is text")
        body = fields["body_text"].encode("utf-8")
    elif "body_b64" in fields:
        try:
            body = base64.b64decode(fields["body_b64"], validate=True)
        except (binascii.Error, TypeError, ValueError):
            raise FaultError("body_b64 is not valid Base64") from None
    elif "body_size" in fields:
        size = _int_field(fields, "body_size")
        fill = fields.get("body_fill", "x")
        if not isinstance(fill, str) or not fill:
            raise FaultError("body_fill is a non-empty text")
        pattern = fill.encode("utf-8")
        body = (pattern * (size // len(pattern) + 1))[:size]
    if "body_fill" in fields and "body_size" not in fields:
        raise FaultError("body_fill goes with body_size")
    return body


def _verify(fields: Mapping[str, Any]) -> VerifyMode | None:
    value = fields.get("verify")
    if value is None:
        return None
    try:
        return VerifyMode(value)
    except (ValueError, TypeError):
        raise FaultError("verify is one of %s" % ", ".join(m.value for m in VerifyMode)) from None


def _content_length(fields: Mapping[str, Any]) -> int | LengthHeader:
    if "content_length" not in fields:
        return LengthHeader.TRUE
    if fields["content_length"] == "missing":
        return LengthHeader.MISSING
    return _int_field(fields, "content_length")


def _cut(fields: Mapping[str, Any]) -> Cut | None:
    after = _int_field(fields, "drop_after") if "drop_after" in fields else None
    # Checked with or without drop_after, so that a typo never passes.
    try:
        mode = DropMode(fields.get("drop_mode", DropMode.CLOSE.value))
    except (ValueError, TypeError):
        raise FaultError("drop_mode is close or reset") from None
    return None if after is None else Cut(after, mode)


def _headers(fields: Mapping[str, Any]) -> tuple[tuple[str, str], ...]:
    headers = []
    for pair in fields.get("headers", []):
        if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(x, str) for x in pair)) \
                or not pair[0] or any(c in "".join(pair) for c in "\r\n") or ":" in pair[0] \
                or not _latin1("".join(pair)):
            raise FaultError("headers is a list of [name, value] Latin-1 text pairs without "
                             "line breaks")
        headers.append((pair[0], pair[1]))
    return tuple(headers)


@dataclass(eq=False)
class Fault:
    """One checked fault: the requests it takes, what it does to their
    answers, and its uses. Fault(id, fields, actions) checks the JSON
    fields (a and m of a match against actions, when given) and raises
    FaultError when they cannot be used."""

    id: int
    # As added, for /admin/faults.
    fields: dict[str, Any]
    match: dict[str, str] = field(init=False)
    persistent: bool = field(init=False)
    # Uses left; not counted down when persistent.
    remaining: int = field(init=False)
    change: AnswerChange = field(init=False)
    used: int = field(default=0, init=False)
    actions: Actions | None = field(default=None, repr=False, compare=False)

    def __post_init__(self) -> None:
        if not isinstance(self.fields, dict):
            raise FaultError("a fault is a JSON object")
        unknown = sorted(set(self.fields) - set(FIELDS))
        if unknown:
            raise FaultError("unknown fault field(s): %s" % ", ".join(unknown))
        match = self.fields.get("match", {})
        if not isinstance(match, dict) or set(match) - set(MATCH_KEYS) or \
                not all(isinstance(v, str) for v in match.values()):
            raise FaultError("match is an object of text values keyed by %s" % ", ".join(MATCH_KEYS))
        _check_match(match, self.actions)
        self.match = match
        persistent = self.fields.get("persistent", False)
        if not isinstance(persistent, bool):
            raise FaultError("persistent is true or false")
        self.persistent = persistent
        self.remaining = _int_field(self.fields, "count") if "count" in self.fields else 1
        self.change = AnswerChange.parse(self.fields)

    @property
    def process(self) -> bool:
        return self.change.process

    def matches(self, facts: RequestFacts) -> bool:
        return all(facts.get(key) == value for key, value in self.match.items())

    def apply(self, reply: Reply, default_body: DefaultBody) -> Reply:
        return self.change.apply(reply, default_body)

    def describe(self) -> dict[str, Any]:
        return {"id": self.id, "fields": self.fields,
                "remaining": None if self.persistent else self.remaining, "used": self.used}


class FaultPlan:
    """The ordered list of pending faults; thread-safe."""

    def __init__(self, actions: Actions | None = None) -> None:
        self._lock = threading.Lock()
        # The data API's (a, m) pairs; None leaves a and m unchecked.
        self.actions = actions
        self._faults: list[Fault] = []
        self._next_id = 1
        # Called after every add, use and removal.
        self.on_change: Callable[[], None] = nothing

    def check(self, fields: Any) -> None:
        """Raises FaultError when add(fields) would."""
        Fault(0, fields, self.actions)

    def add(self, fields: dict[str, Any]) -> int:
        with self._lock:
            fault = Fault(self._next_id, fields, self.actions)
            self._next_id += 1
            self._faults.append(fault)
        self.on_change()
        return fault.id

    def take(self, facts: RequestFacts) -> Fault | None:
        """The fault for a request described by facts, with one use
        consumed; None when nothing matches."""
        with self._lock:
            taken = next((f for f in self._faults if f.matches(facts)), None)
            if taken is not None:
                taken.used += 1
                if not taken.persistent:
                    taken.remaining -= 1
                    if taken.remaining == 0:
                        self._faults.remove(taken)
        if taken is not None:
            self.on_change()
        return taken

    def pending(self) -> list[dict[str, Any]]:
        with self._lock:
            return [f.describe() for f in self._faults]

    def remove(self, fault_id: int) -> bool:
        """Drops one pending fault; False when none has that id."""
        with self._lock:
            found = [f for f in self._faults if f.id == fault_id]
            for fault in found:
                self._faults.remove(fault)
        if found:
            self.on_change()
        return bool(found)

    def clear(self) -> int:
        with self._lock:
            count = len(self._faults)
            self._faults.clear()
        self.on_change()
        return count
