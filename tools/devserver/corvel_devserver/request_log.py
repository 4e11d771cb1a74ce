"""The request log that end-to-end tests read to assert the wire: every
request to the data API and the proxy check, exactly as it arrived, with
what the server made of it and what it answered.

Admin requests are left out (they get a log line only), so that reading
the log does not change it.
Entries are numbered from 1; numbers are not reused after a clear, so a
test can ask for everything after the last entry it saw.

The log lives in memory and must not grow with what clients send: an
entry keeps the first BODY_KEPT bytes of its body (body_length and
body_md5 describe the whole of it), and the oldest entries go once there
are more than max_entries or their JSON passes max_bytes. The newest entry
always stays, so a client always finds its own request.
"""

import base64
import collections
import hashlib
import json
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any

from .changes import nothing

MAX_ENTRIES = 10000
MAX_BYTES = 64 * 1024 * 1024
BODY_KEPT = 64 * 1024
# The console's live view gets an entry's bodies cut to this much of their
# Base64 (the first 4098 bytes, whole Base64 groups), so a large upload
# costs the page and the stream no more than a small one; the page reads
# the whole entry when a row opens.
CUT_BODY_B64 = (4 * 1024 + 2) // 3 * 4

# One entry as GET /admin/log gives it.
Entry = dict[str, Any]


class RequestLog:
    def __init__(self, max_entries: int = MAX_ENTRIES, max_bytes: int = MAX_BYTES,
                 body_kept: int = BODY_KEPT) -> None:
        self._lock = threading.Lock()
        self._max_entries = max_entries
        self._max_bytes = max_bytes
        self._body_kept = body_kept
        # Oldest first, each with its JSON text (what its size counts and
        # the console's stream sends) and, when a body is longer than
        # CUT_BODY_B64, the JSON with the bodies cut; numbers run on
        # without a gap.
        self._entries: collections.deque[tuple[Entry, str, str | None]] = collections.deque()
        self._bytes = 0
        self._next_id = 1
        # Requests ever appended, by scheme: a clear or a bound does not
        # lower them, so a client can count what it sent between two looks.
        self._by_scheme: collections.Counter[str] = collections.Counter()
        # Called after every append and clear.
        self.on_change: Callable[[], None] = nothing

    def kept_body(self, body: bytes) -> tuple[str, bool]:
        """(Base64 of the part of body an entry keeps, whether that is
        less than the whole)."""
        kept = body[:self._body_kept]
        return base64.b64encode(kept).decode("ascii"), len(kept) < len(body)

    def new_entry(self, scheme: str, method: str, path: str, raw_query: bytes, version: str,
                  headers: Sequence[tuple[str, str]], body: bytes, peer: str) -> Entry:
        """An entry for a request as received, for the caller to complete
        with what it parsed and answers before it appends it."""
        kept, truncated = self.kept_body(body)
        return {
            "time": time.time(),
            "scheme": scheme,
            "method": method,
            "path": path,
            # Raw bytes as text, one character per byte: nothing decoded.
            "query": raw_query.decode("latin-1"),
            "http_version": version,
            "headers": [[name, value] for name, value in headers],
            "body_b64": kept,
            "body_truncated": truncated,
            "body_length": len(body),
            "body_md5": hashlib.md5(body).hexdigest(),
            "peer": peer,
            "parsed": {},
            "response": None,
        }

    def append(self, entry: Entry) -> int:
        """Adds a completed entry and numbers it. Callers append before the
        answer goes out, so a client that has its answer finds the entry;
        the entry is not changed afterwards, so readers need no lock."""
        with self._lock:
            entry["id"] = self._next_id
            self._next_id += 1
            self._by_scheme[entry["scheme"]] += 1
            text = json.dumps(entry, separators=(",", ":"))
            cut = _cut_bodies(entry)
            cut_text = None if cut is None else json.dumps(cut, separators=(",", ":"))
            self._entries.append((entry, text, cut_text))
            self._bytes += len(text) + len(cut_text or "")
            while len(self._entries) > 1 and (len(self._entries) > self._max_entries or
                                              self._bytes > self._max_bytes):
                _, dropped, dropped_cut = self._entries.popleft()
                self._bytes -= len(dropped) + len(dropped_cut or "")
        self.on_change()
        return entry["id"]

    def entries(self, since: int = 0, limit: int | None = None) -> tuple[list[Entry], int]:
        with self._lock:
            selected = [e for e, _, _ in self._after_locked(since, limit)]
            return selected, self._next_id

    def texts(self, since: int = 0, limit: int | None = None,
              cut: bool = False) -> tuple[list[tuple[int, str]], int]:
        """([(id, the entry's JSON)] after since, oldest first, the next id),
        without making the JSON again; with cut, the entries' bodies cut to
        CUT_BODY_B64 (those entries say "bodies_cut": true)."""
        with self._lock:
            return [(e["id"], cut_text if cut and cut_text is not None else text)
                    for e, text, cut_text in self._after_locked(since, limit)], self._next_id

    def _after_locked(self, since: int, limit: int | None) -> list[tuple[Entry, str, str | None]]:
        # Numbers are consecutive, so the first one wanted is found by its
        # place, not by a walk through the whole log.
        if not self._entries:
            return []
        start = max(0, since + 1 - self._entries[0][0]["id"])
        stop = len(self._entries) if limit is None else min(len(self._entries), start + limit)
        return [self._entries[i] for i in range(start, stop)] if start < stop else []

    def counts(self) -> dict[str, int]:
        """Requests ever appended over plain HTTP and over HTTPS."""
        with self._lock:
            return {"http": self._by_scheme["http"], "https": self._by_scheme["https"]}

    def first_id(self) -> int:
        """The number of the oldest entry kept; the next one's when none is."""
        with self._lock:
            return self._entries[0][0]["id"] if self._entries else self._next_id

    def clear(self) -> int:
        with self._lock:
            count = len(self._entries)
            self._entries.clear()
            self._bytes = 0
        self.on_change()
        return count

    def __len__(self) -> int:
        with self._lock:
            return len(self._entries)


def _cut_bodies(entry: Entry) -> Entry | None:
    """A copy of entry with its bodies' Base64 cut to CUT_BODY_B64, or None
    when no body is that long."""
    response = entry.get("response") or {}
    if len(entry.get("body_b64") or "") <= CUT_BODY_B64 and \
            len(response.get("body_b64") or "") <= CUT_BODY_B64:
        return None
    cut = dict(entry, body_b64=(entry.get("body_b64") or "")[:CUT_BODY_B64], bodies_cut=True)
    if response.get("body_b64") is not None:
        cut["response"] = dict(response, body_b64=response["body_b64"][:CUT_BODY_B64])
    return cut
