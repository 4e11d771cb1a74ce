"""The server stamps: short random tokens that sign every data request.

One stamp is current and is what every stamp request hands out; older
stamps stay valid until an admin action expires them, so that a test can
make a client's held stamp go stale at a moment of its choosing.
"""

import secrets
import string
import threading

from . import protocol

_ALPHABET = string.ascii_letters + string.digits
STAMP_LENGTH = 20


def new_stamp() -> bytes:
    return "".join(secrets.choice(_ALPHABET) for _ in range(STAMP_LENGTH)).encode("ascii")


class StampBook:
    """Thread-safe set of valid stamps with one current stamp."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._valid: list[bytes] = []      # in issue order, current last
        self._current: bytes | None = None

    def current(self) -> bytes:
        """The stamp handed out now; issued on first use."""
        with self._lock:
            if self._current is None:
                return self._issue_locked()
            return self._current

    def check(self, stamp: bytes) -> tuple[bool, bytes]:
        """(whether stamp is valid, the current stamp), read together;
        the current one is issued when none is yet."""
        with self._lock:
            current = self._current if self._current is not None else self._issue_locked()
            return stamp in self._valid, current

    def expire_current(self) -> bytes:
        """The current stamp stops being valid; a fresh one replaces it."""
        with self._lock:
            if self._current is not None:
                self._valid.remove(self._current)
            return self._issue_locked()

    def expire_all(self) -> bytes:
        with self._lock:
            self._valid.clear()
            return self._issue_locked()

    def rotate(self) -> bytes:
        """A fresh current stamp; the earlier ones stay valid."""
        with self._lock:
            return self._issue_locked()

    def set_current(self, stamp: bytes) -> bytes:
        """Makes a chosen stamp current and valid (e.g. a one-character one)."""
        if not protocol.is_valid_stamp_text(stamp):
            raise ValueError("a stamp is one or more letters or digits")
        with self._lock:
            if stamp not in self._valid:
                self._valid.append(stamp)
            self._current = stamp
            return stamp

    def snapshot(self) -> tuple[bytes | None, list[bytes]]:
        with self._lock:
            return self._current, list(self._valid)

    def reset(self) -> None:
        with self._lock:
            self._valid.clear()
            self._current = None

    def _issue_locked(self) -> bytes:
        stamp = new_stamp()
        while stamp in self._valid:
            stamp = new_stamp()
        self._valid.append(stamp)
        self._current = stamp
        return stamp
