"""The data API's checks of one request, recorded by the code that runs
them: each with its outcome and the values it compared. The request log
keeps them (parsed.checks), so the console and the admin command show the
server's own reasoning instead of working it out a second time."""

import enum
from typing import Any

# What a method adds to the request log entry's "parsed".
Fields = dict[str, Any]


class Check(enum.StrEnum):
    """In the order the data API runs them."""

    PARAMETERS = "parameters"
    STAMP = "stamp"
    SIGNATURE = "signature"
    DIGEST = "digest"


def _shown(value: bytes | str | int | None) -> str | int | None:
    # Wire values are bytes; one character per byte keeps them exact.
    return value.decode("latin-1") if isinstance(value, bytes) else value


def record(fields: Fields, check: Check, passed: bool, detail: str,
           **compared: bytes | str | int | None) -> bool:
    """Notes one check in fields["checks"]; returns passed, so a check
    reads `if not record(...)`. compared: the values weighed, in order,
    `sent` being the client's and `expected` the server's own."""
    fields.setdefault("checks", []).append({
        "check": check.value, "passed": passed, "detail": detail,
        "compared": {name: _shown(value) for name, value in compared.items()},
    })
    return passed


def has(fields: Fields, check: Check) -> bool:
    return any(c["check"] == check.value for c in fields.get("checks", ()))
