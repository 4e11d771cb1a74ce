"""The message-server locator: GET /api.php?qt=<token> answers where the
message server listens and a new session id for the handshake.

  {"status":"ok","ip":"127.0.0.1","port":"18090","sid":"<new sid>"}

Every lookup issues a fresh sid, remembered (the latest MAX_SIDS) so the
message server can tell a handshake with an issued sid from one with an
invented sid. A test can
have the next lookups answered with a body and status of its own, to see a
client refuse a bad answer.
"""

import json
import secrets
import string
import threading
from collections.abc import Sequence
from typing import Any

from . import defaults

_SID_ALPHABET = string.ascii_letters + string.digits
SID_LENGTH = 24
MAX_OVERRIDE_COUNT = 1000000
# Issued sids remembered; past this the oldest are forgotten, and a
# handshake with one of them counts as a sid not issued.
MAX_SIDS = 10000
# Replaced in an override's body_text, so a scripted answer can still
# point at the real message server or carry an issued sid.
PORT_PLACEHOLDER = "${port}"
SID_PLACEHOLDER = "${sid}"


class LocatorError(ValueError):
    """An override the admin endpoint cannot use."""


def is_lookup(method: str, params: Sequence[tuple[str, bytes]]) -> bool:
    """A lookup is a GET whose query is one qt parameter and nothing else."""
    return method == "GET" and len(params) == 1 and params[0][0] == "qt"


def new_sid() -> str:
    return "".join(secrets.choice(_SID_ALPHABET) for _ in range(SID_LENGTH))


class Locator:
    def __init__(self, ip: str = defaults.HOST, port: int = defaults.ANY_PORT) -> None:
        self.ip = ip
        self.port = port     # the message server's, set once it listens
        self._lock = threading.Lock()
        # sid: the token of the lookup that issued it, in issue order
        self._issued: dict[str, bytes] = {}
        self._overrides: list[dict[str, Any]] = []
        self._lookups = 0

    def answer(self, token: bytes) -> tuple[int, bytes, str | None, dict[str, Any] | None]:
        """(HTTP status, body bytes, sid issued or None, override used or None)
        for one lookup."""
        with self._lock:
            self._lookups += 1
            override = self._take_override_locked()
            if override is None or override["body_text"] is None:
                sid = self._issue_locked(token)
                body = json.dumps({"status": "ok", "ip": self.ip, "port": str(self.port), "sid": sid},
                                  separators=(",", ":")).encode("ascii")
            else:
                text = override["body_text"].replace(PORT_PLACEHOLDER, str(self.port))
                sid = None
                if SID_PLACEHOLDER in text:
                    sid = self._issue_locked(token)
                    text = text.replace(SID_PLACEHOLDER, sid)
                body = text.encode("utf-8")
            status = 200 if override is None else override["status"]
            return status, body, sid, None if override is None else dict(override)

    def override(self, fields: dict[str, Any]) -> dict[str, Any]:
        """Adds an override for the next lookups, or clears them all."""
        if fields.get("clear") is True:
            if set(fields) != {"clear"}:
                raise LocatorError("clear goes alone")
            with self._lock:
                cleared = len(self._overrides)
                self._overrides.clear()
            return {"cleared": cleared}
        unknown = sorted(set(fields) - {"body_text", "status", "count"})
        if unknown:
            raise LocatorError("unknown field(s): %s" % ", ".join(unknown))
        body_text = fields.get("body_text")
        if body_text is not None and not isinstance(body_text, str):
            raise LocatorError("body_text is text")
        status = fields.get("status", 200)
        if isinstance(status, bool) or not isinstance(status, int) or not 100 <= status <= 999:
            raise LocatorError("status is an HTTP status from 100 to 999")
        count = fields.get("count", 1)
        if isinstance(count, bool) or not isinstance(count, int) or not 1 <= count <= MAX_OVERRIDE_COUNT:
            raise LocatorError("count is a whole number from 1 to %d" % MAX_OVERRIDE_COUNT)
        if body_text is None and "status" not in fields:
            raise LocatorError("give body_text, status or both")
        with self._lock:
            self._overrides.append({"body_text": body_text, "status": status, "remaining": count})
        return self.describe()

    def was_issued(self, sid: str) -> bool:
        with self._lock:
            return sid in self._issued

    def sids_of(self, token: bytes) -> list[str]:
        """The sids lookups with this token were given, in issue order."""
        with self._lock:
            return [sid for sid, owner in self._issued.items() if owner == token]

    def lookup_count(self) -> int:
        with self._lock:
            return self._lookups

    def describe(self) -> dict[str, Any]:
        with self._lock:
            return {"ip": self.ip, "port": self.port, "lookups": self._lookups,
                    "issued_sids": list(self._issued),
                    "overrides": [dict(o) for o in self._overrides]}

    def reset(self) -> None:
        with self._lock:
            self._issued.clear()
            self._overrides.clear()
            self._lookups = 0

    def _take_override_locked(self) -> dict[str, Any] | None:
        if not self._overrides:
            return None
        override = self._overrides[0]
        override["remaining"] -= 1
        if override["remaining"] == 0:
            self._overrides.pop(0)
        return override

    def _issue_locked(self, token: bytes) -> str:
        sid = new_sid()
        while sid in self._issued:
            sid = new_sid()
        self._issued[sid] = token
        while len(self._issued) > MAX_SIDS:
            # A dict keeps issue order: the first is the oldest.
            del self._issued[next(iter(self._issued))]
        return sid
