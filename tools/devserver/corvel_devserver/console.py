"""The console in the browser: the page's files, served from the console
folder beside this module as they are (no build step, nothing from
outside), and its event stream.

GET /console/events is a server-sent event stream: first a "hello" event
naming this run of the server (a page that had another one starts
afresh) and its ports, then every request log entry as an "entry" event,
and a "changed" event naming the topics (changes.Topic) that changed,
which the page then reads again through the admin routes. A comment line every
KEEPALIVE_SECONDS keeps the connection alive.

An entry's event id is "<instance>:<number>", so that a browser
reconnecting to a server started again (which numbers from 1 once more)
is not taken to have seen the new server's first entries. Under load the
news goes out in batches, at most one every BATCH_SECONDS, so an open
console costs the server one write per batch instead of one per request.
"""

import json
import os
import re
import time
from collections.abc import Callable
from typing import Any

from .changes import ChangeFeed, Revisions
from .reply import LengthHeader, Reply
from .request_log import RequestLog

PREFIX = "/console"
EVENTS = PREFIX + "/events"
FILES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "console")
INDEX = "index.html"
# A browser that opens the stream gets at most this many older entries.
BACKLOG = 1000
KEEPALIVE_SECONDS = 15
BATCH_SECONDS = 0.2
# The browser's wait before it reconnects a dropped stream.
RETRY_MS = 1000

_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
}
# Only plain names in the folder itself: nothing above it can be named.
_FILE_NAME = re.compile(r"\A[a-z0-9][a-z0-9_-]*\.[a-z]+\Z")
# The page loads its own files only and runs in no frame.
SECURITY_HEADERS = (
    ("Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; "
                                "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                                "form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-cache"),
)

Write = Callable[[bytes], None]
Stream = Callable[[Write], None]


def _reply(status: int, body: bytes, content_type: str,
           headers: tuple[tuple[str, str], ...] = ()) -> Reply:
    return Reply(status=status, body=body, content_type=content_type,
                 extra_headers=[*SECURITY_HEADERS, *headers])


def static_file(path: str) -> Reply:
    """The answer to GET path, a path at or below PREFIX."""
    if path == PREFIX:
        return _reply(301, b"the console is at /console/\n", "text/plain",
                      (("Location", PREFIX + "/"),))
    name = path[len(PREFIX) + 1:] or INDEX
    content_type = _TYPES.get(os.path.splitext(name)[1])
    if _FILE_NAME.match(name) and content_type is not None:
        try:
            with open(os.path.join(FILES_DIR, name), "rb") as f:
                return _reply(200, f.read(), content_type)
        except OSError:
            pass
    return _reply(404, b"no console file %s\n" % name.encode("latin-1", "replace"), "text/plain")


def event(name: str, data: Any, event_id: int | None = None) -> bytes:
    """One server-sent event; the JSON of data holds no line break."""
    lines = ["event: " + name]
    if event_id is not None:
        lines.append("id: %d" % event_id)
    lines.append("data: " + json.dumps(data, separators=(",", ":")))
    return ("\n".join(lines) + "\n\n").encode("utf-8")


def last_event_id(text: str | None, instance: str | None = None) -> int | None:
    """The entry number a reconnecting stream names: "<instance>:<n>" of
    this server's instance, or a bare number (the admin command's since);
    None for anything else, another instance's numbers included."""
    if text is None:
        return None
    named, colon, number = text.strip().rpartition(":")
    if colon and named != instance:
        return None
    try:
        return max(0, int(number))
    except ValueError:
        return None


class EventStream:
    """One browser's stream, from the entry after `since` (None: the
    latest BACKLOG entries)."""

    def __init__(self, log: RequestLog, feed: ChangeFeed, since: int | None,
                 ports: dict[str, int | None] | None = None, cut_bodies: bool = False) -> None:
        self.log = log
        self.feed = feed
        self.since = since
        # Large bodies cut (the page's choice, ?cut=1): request_log.CUT_BODY_B64.
        self.cut_bodies = cut_bodies
        # Where the server listens, for the page's curl commands.
        self.ports = ports or {}

    def reply(self) -> Reply:
        return Reply(content_type="text/event-stream; charset=utf-8",
                     content_length=LengthHeader.MISSING,
                     extra_headers=[("Cache-Control", "no-cache"), ("X-Content-Type-Options", "nosniff")])

    def run(self, write: Write) -> None:
        """Writes events until the server stops; a browser that goes away
        ends it with an OSError from write."""
        write(b"retry: %d\n\n" % RETRY_MS)
        write(event("hello", {"instance": self.feed.instance, "ports": self.ports}))
        if self.since is not None and self.since >= self.log.entries(limit=0)[1]:
            # A bare number this server never reached: an earlier run's.
            self.since = None
        seen: Revisions | None = None
        while True:
            revisions = self.feed.revisions() if seen is None else \
                self.feed.wait(seen, KEEPALIVE_SECONDS)
            if revisions is None:
                return
            if revisions == seen:
                write(b": still here\n\n")
                continue
            write(self._news(revisions, seen))
            seen = revisions
            # What comes in meanwhile goes out together with the next batch.
            time.sleep(BATCH_SECONDS)

    def _news(self, revisions: Revisions, seen: Revisions | None) -> bytes:
        # Revisions are read before the entries, so an entry that arrives
        # in between raises a revision again and is never missed.
        if self.since is None:
            next_id = self.log.entries(limit=0)[1]
            texts, next_id = self.log.texts(since=max(0, next_id - 1 - BACKLOG),
                                            cut=self.cut_bodies)
        else:
            texts, next_id = self.log.texts(since=self.since, cut=self.cut_bodies)
        instance = self.feed.instance
        out = [b"event: entry\nid: %s:%d\ndata: %s\n\n" % (instance.encode(), number,
                                                           text.encode("utf-8"))
               for number, text in texts]
        if texts:
            self.since = texts[-1][0]
        elif self.since is None:
            self.since = next_id - 1
        topics = [t for t in revisions if seen is None or revisions[t] != seen[t]]
        # log_first: entries before it are gone (a clear, a reset, the bounds).
        out.append(event("changed", {"topics": topics, "log_first": self.log.first_id()}))
        return b"".join(out)
