"""The admin endpoint's route table: one entry per route, read both by the
dispatch and by GET /admin/, which lists it, so a route cannot be served
without being listed or listed without being served."""

import enum
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

JsonObject = dict[str, Any]
# The query (each parameter's last value) and the JSON body of a request.
Handler = Callable[[dict[str, str], JsonObject], JsonObject]


class Method(enum.StrEnum):
    GET = "GET"
    POST = "POST"


class AdminError(Exception):
    """An admin request that gets an error answer: status and why, and
    what else the answer carries beside "error"."""

    def __init__(self, status: int, message: str, extra: JsonObject | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.extra = extra or {}


@dataclass(frozen=True)
class AdminRoute:
    method: Method
    path: str
    # What GET /admin/ says about the route.
    what: str
    handler: Handler


class AdminRoutes:
    """The routes in listing order; a method and path appear once."""

    def __init__(self, routes: Sequence[AdminRoute]) -> None:
        self._routes = tuple(routes)
        self._by_key = {(r.method.value, r.path): r for r in self._routes}
        if len(self._by_key) != len(self._routes):
            raise ValueError("an admin route is listed twice")

    def __iter__(self) -> Iterator[AdminRoute]:
        return iter(self._routes)

    def find(self, method: str, path: str) -> AdminRoute:
        """The route, or AdminError 405 (a path without that method) or 404."""
        route = self._by_key.get((method, path))
        if route is not None:
            return route
        if any(r.path == path for r in self._routes):
            raise AdminError(405, "%s is not allowed on %s" % (method, path))
        raise AdminError(404, "no admin route %s" % path)

    def listing(self) -> list[JsonObject]:
        return [{"method": r.method.value, "path": r.path, "what": r.what} for r in self._routes]
