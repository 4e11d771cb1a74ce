"""The route tables: what GET /admin/ lists is exactly what the admin
endpoint serves, and each listener sends every path to the route it
belongs to (the admin endpoint on plain HTTP only, everything else to the
request log)."""

import json
import unittest

from tests import support
from corvel_devserver.admin_routes import AdminError, AdminRoute, AdminRoutes, Method

METHODS = ("GET", "POST")


class AdminTableTest(support.ServerTestCase):
    def listing(self):
        return [(r["method"], r["path"]) for r in self.admin_ok("/admin/")["routes"]]

    def test_the_listing_is_the_table(self):
        table = [(r.method.value, r.path, r.what) for r in self.server.state.admin.routes]
        self.assertEqual(table, [(r["method"], r["path"], r["what"])
                                 for r in self.admin_ok("/admin/")["routes"]])

    def test_every_listed_route_is_served_and_no_other(self):
        listed = self.listing()
        self.assertEqual(len(listed), len(set(listed)), "each route once")
        for path in sorted({p for _, p in listed}):
            for method in METHODS:
                with self.subTest(method=method, path=path):
                    answer = self.call(path, method, b"{}" if method == "POST" else b"")
                    error = json.loads(answer.body).get("error", "")
                    if (method, path) in listed:
                        # Served: whatever the handler thinks of an empty request.
                        self.assertNotIn(answer.status, (404, 405), error)
                        self.assertNotIn("no admin route", error)
                    else:
                        self.assertEqual(405, answer.status, error)
        self.assertEqual(404, self.call("/admin/unlisted").status)

    def test_a_route_listed_twice_is_refused(self):
        route = AdminRoute(Method.GET, "/admin/x", "x", lambda query, data: {})
        with self.assertRaises(ValueError):
            AdminRoutes([route, AdminRoute(Method.POST, "/admin/x", "x", route.handler), route])

    def test_find_tells_a_wrong_method_from_a_missing_route(self):
        routes = AdminRoutes([AdminRoute(Method.POST, "/admin/x", "x", lambda query, data: {})])
        cases = [("GET", "/admin/x", 405, "GET is not allowed on /admin/x"),
                 ("POST", "/admin/y", 404, "no admin route /admin/y")]
        for method, path, status, message in cases:
            with self.subTest(method=method, path=path):
                with self.assertRaises(AdminError) as caught:
                    routes.find(method, path)
                self.assertEqual((status, message), (caught.exception.status, str(caught.exception)))


class ListenerTableTest(support.ServerTestCase):
    def test_each_path_reaches_its_route_on_each_port(self):
        cases = [
            # name, target, secure, status, body (None: not checked), in the request log
            ("admin index, bare", "/admin", False, 200, None, False),
            ("admin route", "/admin/state", False, 200, None, False),
            ("admin on HTTPS", "/admin/state", True, 404,
             b"the admin endpoint is on the plain HTTP port\n", False),
            ("bare admin on HTTPS", "/admin", True, 404,
             b"the admin endpoint is on the plain HTTP port\n", False),
            ("only below /admin/", "/administrator", False, 404, b"not found\n", True),
            ("the API path exactly", "/api.php/x?a=common&m=stamp", True, 404, b"not found\n", True),
            ("API", "/api.php?a=common&m=stamp", True, 200, None, True),
            ("proxy check", "/proxyerr.php", True, 200, b"proxy check ok\n", True),
            ("proxy check exactly", "/proxyerr.php/", False, 404, b"not found\n", True),
            ("anything else", "/", False, 404, b"not found\n", True),
        ]
        for name, target, secure, status, body, logged in cases:
            with self.subTest(name):
                before = self.admin_ok("/admin/log?limit=0")["next_id"]
                answer = self.call(target, secure=secure)
                self.assertEqual(status, answer.status, answer.body)
                if body is not None:
                    self.assertEqual(body, answer.body)
                entries = self.admin_ok("/admin/log?since=%d" % (before - 1))["entries"]
                self.assertEqual([target.partition("?")[0]] if logged else [],
                                 [e["path"] for e in entries])


if __name__ == "__main__":
    unittest.main()
