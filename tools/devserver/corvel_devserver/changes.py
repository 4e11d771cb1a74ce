"""What has changed, for the console's live view: a revision per topic,
raised by the part that changed, and a wait for the next raise. The
console's event stream (console.py) sleeps here instead of polling."""

import enum
import secrets
import threading
from collections.abc import Callable

Revisions = dict[str, int]


class Topic(enum.StrEnum):
    LOG = "log"        # the request log
    FAULTS = "faults"  # pending faults, their uses
    DATA = "data"      # the store: units, switches, strings, keys
    PUSH = "push"      # message server sessions and the port


def nothing() -> None:
    """The change hook of a part nobody watches."""


class ChangeFeed:
    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._revisions: Revisions = {topic.value: 0 for topic in Topic}
        self._closed = False
        # Tells this server's numbering from that of one started before.
        self.instance = secrets.token_hex(8)

    def touch(self, topic: Topic) -> None:
        with self._changed:
            self._revisions[topic.value] += 1
            self._changed.notify_all()

    def hook(self, topic: Topic) -> Callable[[], None]:
        """A callable that touches topic, for a part's on_change."""
        return lambda: self.touch(topic)

    def revisions(self) -> Revisions:
        with self._changed:
            return dict(self._revisions)

    def wait(self, seen: Revisions, timeout: float) -> Revisions | None:
        """The revisions once they differ from seen, or after timeout
        (then equal to seen); None once the feed is closed."""
        with self._changed:
            self._changed.wait_for(lambda: self._closed or self._revisions != seen, timeout)
            return None if self._closed else dict(self._revisions)

    def close(self) -> None:
        """Ends every wait: the server is stopping."""
        with self._changed:
            self._closed = True
            self._changed.notify_all()
