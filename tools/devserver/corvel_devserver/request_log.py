"""The request log that end-to-end tests read to assert the wire: every
request to the data API and the proxy check, exactly as it arrived, with
what the server made of it and what it answered.

Admin requests are not logged, so that reading the log does not change it.
Entries are numbered from 1; numbers are not reused after a clear, so a
test can ask for everything after the last entry it saw.
"""

import base64
import collections
import threading
import time

MAX_ENTRIES = 10000


class RequestLog:
    def __init__(self, max_entries=MAX_ENTRIES):
        self._lock = threading.Lock()
        self._entries = collections.deque(maxlen=max_entries)
        self._next_id = 1

    @staticmethod
    def new_entry(scheme, method, path, raw_query, version, headers, body, peer):
        """An entry for a request as received, for the caller to complete
        with what it parsed and answers before it appends it."""
        return {
            "time": time.time(),
            "scheme": scheme,
            "method": method,
            "path": path,
            # Raw bytes as text, one character per byte: nothing decoded.
            "query": raw_query.decode("latin-1"),
            "http_version": version,
            "headers": [[name, value] for name, value in headers],
            "body_b64": base64.b64encode(body).decode("ascii"),
            "body_length": len(body),
            "peer": peer,
            "parsed": {},
            "response": None,
        }

    def append(self, entry):
        """Adds a completed entry and numbers it. Callers append before the
        answer goes out, so a client that has its answer finds the entry;
        the entry is not changed afterwards, so readers need no lock."""
        with self._lock:
            entry["id"] = self._next_id
            self._next_id += 1
            self._entries.append(entry)
        return entry["id"]

    def entries(self, since=0, limit=None):
        with self._lock:
            selected = [e for e in self._entries if e["id"] > since]
            next_id = self._next_id
        if limit is not None:
            selected = selected[:limit]
        return selected, next_id

    def clear(self):
        with self._lock:
            count = len(self._entries)
            self._entries.clear()
            return count

    def __len__(self):
        with self._lock:
            return len(self._entries)
