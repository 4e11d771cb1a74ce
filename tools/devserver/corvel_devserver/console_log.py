"""The console log: one line per event on stderr or in --log-file, each
starting with the local time to the millisecond, through the standard
logging module.

Every module logs to a child of the "corvel_devserver" logger; log_to
gives that logger its one handler. Without it (the server used as a
library, as the tests do) nothing is configured here and logging's own
rules apply.
"""

import logging
import sys
from typing import TextIO

LOGGER_NAME = "corvel_devserver"
# 18:31:35.832 <text>; a traceback, when there is one, on the lines after.
LINE_FORMAT = "%(asctime)s.%(msecs)03d %(message)s"
TIME_FORMAT = "%H:%M:%S"

# A request target may carry control bytes (ESC, say); escaped, they cannot
# drive the terminal that shows the log. The request log keeps them exactly.
_CONTROL_ESCAPES = {c: "\\x%02x" % c for c in list(range(0x20)) + list(range(0x7f, 0xa0))}


# How much of a client's text (a request target) a line shows.
SHOWN_CHARACTERS = 200


def printable(text: str) -> str:
    """Client text for a log line, control characters escaped."""
    return text.translate(_CONTROL_ESCAPES)


def shown(text: str, limit: int = SHOWN_CHARACTERS) -> str:
    """Client text for a log line, escaped and, past limit characters, cut
    with "..." and the whole length, so that a cut line never passes for
    all of it (an upload's query ends in vt=, well past the cut)."""
    if len(text) <= limit:
        return printable(text)
    return "%s... (%d characters)" % (printable(text[:limit]), len(text))


class _ConsoleHandler(logging.StreamHandler):
    """Whole lines to one stream. A stream that has gone (a closed pipe, a
    full disk) loses the line: the server keeps serving and prints no
    traceback about it."""

    def handleError(self, record: logging.LogRecord) -> None:
        pass


def formatter() -> logging.Formatter:
    """The formatter of the console lines."""
    return logging.Formatter(LINE_FORMAT, TIME_FORMAT)


def log_to(stream: TextIO | None = None) -> logging.Handler:
    """Sends every line of the server to stream (stderr when None) and to
    nowhere else; returns the handler, for stop_logging."""
    handler = _ConsoleHandler(sys.stderr if stream is None else stream)
    handler.setFormatter(formatter())
    logger = logging.getLogger(LOGGER_NAME)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.addHandler(handler)
    return handler


def stop_logging(handler: logging.Handler) -> None:
    logging.getLogger(LOGGER_NAME).removeHandler(handler)
    handler.close()
