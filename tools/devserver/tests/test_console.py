"""What the console and the admin command stand on, without a browser:
the checks the data API records with the values it compared, answers in
the request log (a user key never), the admin guard against other sites
and other machines, the page's files, the event stream, the routes the
page reads, and the admin command against a live server."""

import base64
import hashlib
import io
import json
import socket
import threading
import time
import unittest
import urllib.parse
from contextlib import redirect_stderr
from unittest import mock

from tests import support
from tests.support import sign
from corvel_devserver import admin_cli, faults, locator, push_server
from corvel_devserver.admin_guard import AdminGuard

WAIT_SECONDS = 10


def md5(data):
    return hashlib.md5(data).hexdigest()


class ConsoleTestCase(support.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.stamp_value = self.stamp()

    def last_entry(self):
        return self.admin_ok("/admin/log")["entries"][-1]

    def checks(self):
        return {c["check"]: c for c in self.last_entry()["parsed"].get("checks", [])}

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited in vain for " + what)
            time.sleep(0.02)


class RecordedChecksTest(ConsoleTestCase):
    def test_each_check_records_its_outcome_and_what_it_compared(self):
        stamp = self.stamp_value
        body = b"<unit>"
        wrong = b"0" * 32
        cases = [
            # name, request, {check: passed}, {check: values compared that must show}
            ("all hold", lambda: self.data_get(stamp),
             {"parameters": True, "stamp": True, "signature": True},
             {"signature": {"sent": sign(stamp, b"user").decode(),
                            "expected": sign(stamp, b"user").decode(),
                            "stamp": stamp.decode(), "token": "user"}}),
            ("signature off", lambda: self.data_get(stamp, signature=wrong),
             {"parameters": True, "stamp": True, "signature": False},
             {"signature": {"sent": "0" * 32, "expected": sign(stamp, b"user").decode()}}),
            ("token signed decoded once", lambda: self.data_get(stamp, token=b"a%2Eb"),
             {"signature": True}, {"signature": {"token": "a.b"}}),
            ("stamp unknown", lambda: self.data_get(b"NeverIssued"),
             {"parameters": True, "stamp": False},
             {"stamp": {"sent": "NeverIssued", "current": stamp.decode()}}),
            ("parameter missing", lambda: self.call(
                "/api.php?a=increment&m=dataGet&stamp=%s" % stamp.decode()),
             {"parameters": False}, {}),
            ("unknown method", lambda: self.call("/api.php?a=x&m=y"), {"parameters": False}, {}),
            ("upload digest off", lambda: self.upload(stamp, body, digest=wrong),
             {"parameters": True, "stamp": True, "signature": True, "digest": False},
             {"digest": {"sent": "0" * 32, "expected": md5(body), "body_length": len(body)}}),
            ("upload digest holds", lambda: self.upload(stamp, body),
             {"digest": True}, {"digest": {"sent": md5(body), "expected": md5(body)}}),
        ]
        for name, request, outcomes, compared in cases:
            with self.subTest(name):
                request()
                checks = self.checks()
                if not all(outcomes.values()):
                    # A check that fails is the last one that runs.
                    self.assertEqual(list(outcomes), list(checks))
                self.assertEqual(outcomes, {k: checks[k]["passed"] for k in outcomes})
                for check, values in compared.items():
                    self.assertEqual(values, {k: checks[check]["compared"][k] for k in values})

    def test_parameter_failure_names_the_parameter(self):
        self.call("/api.php?a=increment&m=dataGet&stamp=%s" % self.stamp_value.decode())
        self.assertEqual("sign is missing", self.checks()["parameters"]["detail"])

    def test_a_request_a_fault_keeps_from_the_api_has_no_checks(self):
        self.admin_ok("/admin/faults", {"match": {"m": "dataGet"}, "result": 1002})
        self.data_get(self.stamp_value, signature=b"0" * 32)
        entry = self.last_entry()
        self.assertEqual((False, None), (entry["parsed"]["processed"], entry["parsed"].get("checks")))

    def test_key_request_records_the_signed_form_of_the_token(self):
        token = "gr\u00fc\u00dfe"
        # Sent as UTF-8, signed as the client's code page has it.
        signed = token.encode("cp1252")
        form = b"a=thirdkey&m=get&qt=%s&sign=%s&stamp=%s" % (
            urllib.parse.quote(token).encode(), hashlib.md5(
                (self.stamp_value + signed + self.stamp_value)[:-1]).hexdigest().encode(),
            self.stamp_value)
        answer = self.call("/api.php", "POST", form,
                           ("Content-Type: application/x-www-form-urlencoded",))
        self.assertEqual("1", answer.header("API-RESULT"))
        check = self.checks()["signature"]
        self.assertEqual((True, signed.decode("latin-1")), (check["passed"], check["compared"]["token"]))


class AnswerInTheLogTest(ConsoleTestCase):
    def test_answer_body_and_service_are_logged(self):
        cases = [
            # name, request, service
            ("stamp", lambda: self.call("/api.php?a=common&m=stamp"), "data API"),
            ("lookup", lambda: self.call("/api.php?qt=someone"), "locator"),
            ("proxy check", lambda: self.call("/proxyerr.php", secure=True), "proxy check"),
            ("other path", lambda: self.call("/nothing"), "other path"),
            ("key", lambda: self.call("/api.php", "POST", b"a=thirdkey&m=get",
                                      ("Content-Type: application/x-www-form-urlencoded",)),
             "key service"),
        ]
        for name, request, service in cases:
            with self.subTest(name):
                answer = request()
                entry = self.last_entry()
                self.assertEqual(service, entry["service"])
                self.assertEqual(answer.body, base64.b64decode(entry["response"]["body_b64"]))

    def test_download_answer_carries_its_record_layout(self):
        self.admin_ok("/admin/units", {"user": "user", "app": "app", "data_text": "first"})
        self.admin_ok("/admin/units", {"user": "user", "app": "app", "type": 2, "data_text": "\u00e9"})
        answer = self.data_get(self.stamp_value)
        records = self.last_entry()["response"]["records"]
        self.assertEqual([["type:1", "version:1"], ["type:2", "version:2"]], [r["header"] for r in records])
        self.assertEqual([b"first", "\u00e9".encode()],
                         [answer.body[r["data_offset"]:r["data_offset"] + r["data_length"]]
                          for r in records])
        self.assertEqual(len(answer.body), sum(r["length"] for r in records))

    def test_a_broken_stream_a_fault_sends_is_named(self):
        self.admin_ok("/admin/faults", {"match": {"m": "dataGet"}, "body_b64": "AAAAAP8AAAA="})
        self.data_get(self.stamp_value)
        response = self.last_entry()["response"]
        self.assertNotIn("records", response)
        self.assertIn("bad record prefix", response["records_error"])

    def test_the_user_key_answer_is_withheld(self):
        form = b"a=thirdkey&m=get&qt=u&sign=%s&stamp=%s" % (sign(self.stamp_value, b"u"),
                                                           self.stamp_value)
        answer = self.call("/api.php", "POST", form, ("Content-Type: application/x-www-form-urlencoded",))
        key = json.loads(answer.body)["key"]
        response = self.last_entry()["response"]
        self.assertEqual((None, "the answer carries the user key"),
                         (response["body_b64"], response["body_withheld"]))
        self.assertNotIn(key, json.dumps(self.admin_ok("/admin/log")))
        self.assertNotIn(key, json.dumps(self.admin_ok("/admin/user?user=u")))
        self.assertTrue(self.admin_ok("/admin/user?user=u")["has_key"])


class GuardTest(ConsoleTestCase):
    def post_admin(self, path, payload, headers):
        answer = self.call(path, "POST", json.dumps(payload).encode(), headers)
        return answer.status, json.loads(answer.body)

    def test_cross_site_requests_that_change_state_are_refused(self):
        port = self.server.http_port
        fault = {"match": {"m": "stamp"}, "status": 503}
        cases = [
            # name, headers, status
            ("no browser headers (curl, tests)", (), 200),
            ("same origin", ("Origin: http://localhost",), 200),
            ("same origin, fetch metadata", ("Origin: http://localhost", "Sec-Fetch-Site: same-origin"), 200),
            ("another site", ("Origin: http://evil.example",), 403),
            ("another port on this machine", ("Origin: http://localhost:%d" % (port + 1),), 403),
            ("an opaque origin", ("Origin: null",), 403),
            ("fetch metadata says cross-site", ("Sec-Fetch-Site: cross-site",), 403),
            ("fetch metadata says same-site", ("Sec-Fetch-Site: same-site",), 403),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                self.admin_ok("/admin/faults/clear", {})
                answer_status, data = self.post_admin("/admin/faults", fault, headers)
                self.assertEqual(status, answer_status, data)
                self.assertEqual(1 if status == 200 else 0, len(self.admin_ok("/admin/faults")["faults"]))
                if status == 403:
                    self.assertIn("cross-site request refused", data["error"])

    def test_a_name_rebound_to_this_machine_is_refused(self):
        cases = [
            # name, Host, status
            ("localhost", "localhost:%d", 200),
            ("IPv4 loopback", "127.0.0.1:%d", 200),
            ("another loopback address", "127.0.0.2:%d", 200),
            ("IPv6 loopback", "[::1]:%d", 200),
            ("a site's own name", "evil.example:%d", 403),
            ("a private address", "192.168.1.5:%d", 403),
        ]
        for name, host, status in cases:
            with self.subTest(name):
                host = host % self.server.http_port
                for path in ("/admin/state", "/console/"):
                    raw = ("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode()
                    answer = support.exchange_raw(self.server.http_port, raw)
                    self.assertEqual(status, answer.status, (path, answer.body))

    def test_other_machines_need_remote_admin(self):
        cases = [
            # name, guard, peer, Host, refused
            ("loopback peer", AdminGuard(), "127.0.0.1", "localhost", False),
            ("IPv6 loopback peer", AdminGuard(), "::1", "localhost", False),
            ("mapped loopback peer", AdminGuard(), "::ffff:127.0.0.1", "localhost", False),
            ("another machine", AdminGuard(), "192.0.2.7", "localhost", True),
            ("another machine, remote admin", AdminGuard(remote=True), "192.0.2.7", "devbox:18080", False),
        ]
        for name, guard, peer, host, refused in cases:
            with self.subTest(name):
                self.assertEqual(refused, guard.refusal("GET", [("Host", " " + host)], peer) is not None)
        remote = AdminGuard(remote=True)
        self.assertIsNotNone(remote.refusal("POST", [("Host", " devbox"), ("Origin", " http://evil")],
                                            "192.0.2.7"), "other sites stay refused")


class PageFilesTest(ConsoleTestCase):
    def test_files_are_served_with_their_types_and_a_strict_policy(self):
        cases = [
            # name, target, status, Content-Type
            ("the page", "/console/", 200, "text/html; charset=utf-8"),
            ("the page by name", "/console/index.html", 200, "text/html; charset=utf-8"),
            ("its script", "/console/console.js", 200, "text/javascript; charset=utf-8"),
            ("its style", "/console/console.css", 200, "text/css; charset=utf-8"),
            ("a module of the server", "/console/../main.py", 404, "text/plain"),
            ("a file in no list of types", "/console/README", 404, "text/plain"),
            ("a name with a path in it", "/console/%2e%2e%2fmain.py", 404, "text/plain"),
            ("no such file", "/console/nothing.js", 404, "text/plain"),
        ]
        for name, target, status, content_type in cases:
            with self.subTest(name):
                answer = self.call(target)
                self.assertEqual((status, content_type), (answer.status, answer.header("Content-Type")))
                self.assertIn("frame-ancestors 'none'", answer.header("Content-Security-Policy"))
                self.assertEqual("nosniff", answer.header("X-Content-Type-Options"))
        self.assertEqual((301, "/console/"), (self.call("/console").status,
                                              self.call("/console").header("Location")))
        self.assertIn(b'src="console.js"', self.call("/console/").body)

    def test_the_console_is_on_plain_http_only_and_read_only(self):
        self.assertEqual((404, b"the console is on the plain HTTP port\n"),
                         (self.call("/console/", secure=True).status, self.call("/console/", secure=True).body))
        self.assertEqual(405, self.call("/console/", "POST", b"x").status)

    def test_console_requests_stay_out_of_the_request_log(self):
        before = self.admin_ok("/admin/log?limit=0")["next_id"]
        self.call("/console/")
        self.call("/console/console.js")
        self.assertEqual(before, self.admin_ok("/admin/log?limit=0")["next_id"])


class EventStreamTest(ConsoleTestCase):
    def open_stream(self, since=None, last_event_id=None, query=None):
        sock = socket.create_connection(("127.0.0.1", self.server.http_port), timeout=WAIT_SECONDS)
        self.addCleanup(sock.close)
        target = "/console/events" + ("" if since is None else "?since=%d" % since)
        if query is not None:
            target += "?" + query
        head = "GET %s HTTP/1.0\r\nHost: localhost\r\n" % target
        if last_event_id is not None:
            head += "Last-Event-ID: %s\r\n" % last_event_id
        sock.sendall((head + "\r\n").encode())
        reader = sock.makefile("rb")
        self.addCleanup(reader.close)
        status = reader.readline()
        self.assertIn(b" 200 ", status)
        while reader.readline() not in (b"\r\n", b""):
            pass
        return reader

    @staticmethod
    def next_event(reader, name):
        """The data of the next event called name."""
        event, data = None, None
        while True:
            line = reader.readline()
            if not line:
                raise AssertionError("the stream ended")
            line = line.decode().rstrip("\n")
            if line.startswith("event: "):
                event = line[7:]
            elif line.startswith("data: "):
                data = json.loads(line[6:])
            elif line == "" and event is not None:
                if event == name:
                    return data
                event = None

    def changed(self, reader, topic):
        """The next change event that names topic."""
        while True:
            change = self.next_event(reader, "changed")
            if topic in change["topics"]:
                return change

    def test_new_entries_and_changes_arrive_as_they_happen(self):
        reader = self.open_stream()
        backlog = self.next_event(reader, "entry")
        self.assertEqual("stamp", backlog["parsed"]["m"], "the entries before it came first")
        self.assertEqual({"log", "faults", "data", "push"}, set(self.next_event(reader, "changed")["topics"]))
        self.call("/proxyerr.php")
        self.assertEqual("/proxyerr.php", self.next_event(reader, "entry")["path"])
        self.admin_ok("/admin/faults", {"status": 500})
        self.changed(reader, "faults")
        self.admin_ok("/admin/units", {"user": "u", "app": "a"})
        self.changed(reader, "data")
        socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS).close()
        self.changed(reader, "push")

    def test_a_stream_resumes_after_the_last_entry_it_had(self):
        for _ in range(3):
            self.call("/proxyerr.php")
        entries = self.admin_ok("/admin/log")["entries"]
        for reader in (self.open_stream(last_event_id=entries[1]["id"]),
                       self.open_stream(since=entries[1]["id"])):
            self.assertEqual(entries[2]["id"], self.next_event(reader, "entry")["id"])

    def test_numbers_from_an_earlier_run_start_the_stream_afresh(self):
        self.call("/proxyerr.php")
        reader = self.open_stream(last_event_id=500)
        hello = self.next_event(reader, "hello")
        self.assertEqual(self.server.state.changes.instance, hello["instance"])
        self.assertEqual({"http": self.server.http_port, "https": self.server.https_port,
                          "push": self.server.push_port}, hello["ports"])
        self.assertEqual("stamp", self.next_event(reader, "entry")["parsed"]["m"], "the backlog")

    def test_a_browser_back_from_a_server_that_stopped_misses_none_of_the_new_ones(self):
        # The old server had reached entry 1; this one has 1 to 3 already.
        for _ in range(2):
            self.call("/proxyerr.php")
        instance = self.server.state.changes.instance
        cases = [
            # what the browser names, the first entry it then gets
            ("an earlier run's entry 1", "0123456789abcdef:1", 1),
            ("this run's entry 1", "%s:1" % instance, 2),
            ("this run's last entry, then a new one", "%s:3" % instance, 4),
            ("nonsense", "%s:x" % instance, 1),
        ]
        for name, last_event_id, first in cases:
            with self.subTest(name):
                reader = self.open_stream(last_event_id=last_event_id)
                if first == 4:
                    self.next_event(reader, "changed")
                    self.call("/proxyerr.php?new")
                self.assertEqual(first, self.next_event(reader, "entry")["id"])

    def test_entry_ids_name_this_run_and_every_entry_of_a_burst_arrives_in_order(self):
        reader = self.open_stream()
        self.next_event(reader, "changed")
        before = self.admin_ok("/admin/log?limit=0")["next_id"]
        for _ in range(60):
            self.call("/proxyerr.php")
        ids = []
        while len(ids) < 60:
            line = reader.readline().decode()
            self.assertTrue(line, "the stream ended")
            if line.startswith("id: "):
                ids.append(line[4:].strip())
        instance = self.server.state.changes.instance
        self.assertEqual(["%s:%d" % (instance, n) for n in range(before, before + 60)], ids)

    def test_the_page_may_have_large_bodies_cut(self):
        body = b"b" * 10000
        self.upload(self.stamp_value, body)
        for query, cut in ((None, False), ("cut=1", True)):
            with self.subTest(query=query):
                reader = self.open_stream(query=query)
                self.next_event(reader, "entry")
                upload = self.next_event(reader, "entry")
                self.assertEqual(cut, upload.get("bodies_cut", False))
                self.assertEqual(body[:4098] if cut else body, base64.b64decode(upload["body_b64"]))
                self.assertEqual(len(body), upload["body_length"])

    def test_a_cleared_log_tells_where_it_starts(self):
        reader = self.open_stream()
        self.next_event(reader, "changed")
        self.admin_ok("/admin/log/clear", {})
        next_id = self.admin_ok("/admin/log?limit=0")["next_id"]
        self.assertEqual(next_id, self.changed(reader, "log")["log_first"])

    def test_stopping_the_server_ends_open_streams(self):
        reader = self.open_stream()
        self.next_event(reader, "changed")
        self.server.stop()
        self.assertRaisesRegex(AssertionError, "the stream ended", self.next_event, reader, "changed")


class ConsoleRoutesTest(ConsoleTestCase):
    def test_fault_fields_are_the_servers_own_list(self):
        listed = self.admin_ok("/admin/faults/fields")
        self.assertEqual(list(faults.FIELDS), [f["name"] for f in listed["fields"]])
        self.assertEqual(list(faults.MATCH_KEYS), listed["match_keys"])
        by_name = {f["name"]: f for f in listed["fields"]}
        # The bounds a form offers are the bounds the checks apply.
        for name in ("count", "status", "delay_ms", "body_size", "drop_after", "content_length"):
            with self.subTest(name):
                field = by_name[name]
                for value, accepted in ((field["low"], True), (field["high"], True),
                                        (field["low"] - 1, False), (field["high"] + 1, False)):
                    status, _ = self.admin("/admin/faults", {name: value, "match": {"path": "/never"}})
                    self.assertEqual(200 if accepted else 400, status, (name, value))
        for name in ("verify", "drop_mode"):
            for choice in by_name[name]["choices"]:
                self.assertEqual(200, self.admin("/admin/faults", {name: choice})[0], (name, choice))

    def test_a_match_value_no_request_has_is_refused_naming_what_can_match(self):
        known_m = self.admin_ok("/admin/faults/fields")["match_values"]["m"]
        self.assertEqual(["dataAdd", "dataGet", "dataUpload", "get", "set", "stamp"], known_m,
                         "every method of the data API, the key and switch services too")
        cases = [
            # fault, field, allowed
            ({"match": {"scheme": "ftp"}, "result": 1}, "match.scheme", ["http", "https"]),
            ({"match": {"scheme": "HTTPS"}}, "match.scheme", ["http", "https"]),
            ({"match": {"method": "gett"}}, "match.method", ["GET", "POST", "PUT", "DELETE"]),
            ({"match": {"m": "dataget"}}, "match.m", known_m),
            ({"faults": [{"status": 500}, {"match": {"a": "thirdkey", "m": "stamp"}}]}, "match.m", ["get"]),
        ]
        for fault, field, allowed in cases:
            with self.subTest(fault):
                status, data = self.admin("/admin/faults", fault)
                self.assertEqual((400, field, allowed), (status, data.get("field"), data.get("allowed")))
        status, data = self.admin("/admin/faults", {"match": {"path": "api.php"}})
        self.assertEqual((400, "match.path"), (status, data["field"]))
        self.assertIn("starting with /", data["error"])
        self.assertEqual([], self.admin_ok("/admin/faults")["faults"], "nothing was added")

    def test_one_data_item_is_deleted(self):
        for version_text in ("one", "two"):
            self.admin_ok("/admin/units", {"user": "u", "app": "a", "type": 2, "data_text": version_text})
        self.admin_ok("/admin/switches", {"user": "u", "app": "a", "status": 1})
        self.admin_ok("/admin/switches", {"user": "u", "app": "b", "status": 2})
        self.admin_ok("/admin/strings", {"user": "u", "app": "a", "value": "v"})
        self.admin_ok("/admin/keys", {"user": "u", "key_text": "k"})
        cases = [
            # what is deleted, what is left
            ({"what": "unit", "user": "u", "app": "a", "version": 1},
             lambda v: [u["version"] for u in v["series"][0]["units"]], [2]),
            ({"what": "switch", "qt": "u", "app": "a"}, lambda v: [s["app"] for s in v["switches"]], ["b"]),
            ({"what": "string", "user": "u", "app": "a"}, lambda v: v["strings"], []),
            ({"what": "key", "user": "u"}, lambda v: v["has_key"], False),
        ]
        for item, left, expected in cases:
            with self.subTest(item["what"]):
                self.assertEqual({"deleted": item["what"]}, self.admin_ok("/admin/delete", item))
                self.assertEqual(expected, left(self.admin_ok("/admin/user?user=u")))
                self.assertEqual(404, self.admin("/admin/delete", item)[0], "gone already")
        self.assertEqual(2, self.admin_ok("/admin/user?user=u")["series"][0]["last_version"],
                         "versions go on counting")
        for item in ({"what": "user", "user": "u"}, {"what": "unit", "user": "u", "app": "a"},
                     {"what": "switch", "user": "u"}, {"what": "unit", "user": "u", "app": "a", "version": "2"}):
            with self.subTest(refused=item):
                self.assertEqual(400, self.admin("/admin/delete", item)[0])

    def test_one_fault_is_removed_by_its_number(self):
        ids = self.admin_ok("/admin/faults", {"faults": [{"status": 500}, {"status": 501}]})["ids"]
        self.assertEqual({"removed": ids[0]}, self.admin_ok("/admin/faults/remove", {"id": ids[0]}))
        self.assertEqual([ids[1]], [f["id"] for f in self.admin_ok("/admin/faults")["faults"]])
        for payload, status in (({"id": ids[0]}, 404), ({"id": "1"}, 400), ({}, 400)):
            self.assertEqual(status, self.admin("/admin/faults/remove", payload)[0], payload)

    def test_users_and_one_users_view(self):
        self.admin_ok("/admin/units", {"user": "a.b", "app": "app1", "data_text": "hello"})
        self.admin_ok("/admin/switches", {"user": "a.b", "app": "app2", "status": -3})
        self.admin_ok("/admin/strings", {"user": "zed", "app": "app3", "value": "v"})
        self.admin_ok("/admin/keys", {"user": "zed", "key_text": "secret-key"})
        users = self.admin_ok("/admin/users")["users"]
        self.assertEqual([("a.b", "a.b", 1, 1, 0, False), ("zed", "zed", 0, 0, 1, True)],
                         [(u["user"], u["qt"], u["series"], u["switches"], u["strings"], u["has_key"])
                          for u in users])
        view = self.admin_ok("/admin/user?qt=a%252Eb")
        unit = view["series"][0]["units"][0]
        self.assertEqual(("app1", 1, ["type:1", "version:1"], b"hello"),
                         (view["series"][0]["app"], view["series"][0]["last_version"],
                          unit["record"]["header"], base64.b64decode(unit["data_b64"])))
        self.assertEqual([{"app": "app2", "status": -3}], view["switches"])
        self.assertNotIn("secret-key", json.dumps(self.admin_ok("/admin/user?user=zed")))

    def test_a_users_view_holds_the_sessions_of_its_lookups(self):
        sid = json.loads(self.call("/api.php?qt=pushy").body)["sid"]
        other = json.loads(self.call("/api.php?qt=other").body)["sid"]
        for handshake in (sid, other):
            sock = socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS)
            self.addCleanup(sock.close)
            sock.sendall(b"Get /%s\r\n" % handshake.encode())
        self.wait_for(lambda: len([s for s in self.admin_ok("/admin/push/sessions")["sessions"]
                                   if s["sid"]]) == 2, "both handshakes")
        self.assertEqual([sid], [s["sid"] for s in self.admin_ok("/admin/user?user=pushy")["push_sessions"]])

    def test_a_send_by_ids_writes_one_frame_each(self):
        sock = socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS)
        self.addCleanup(sock.close)
        sock.sendall(b"Get /s\r\n")
        self.wait_for(lambda: self.admin_ok("/admin/push/sessions")["sessions"][-1:] and
                      self.admin_ok("/admin/push/sessions")["sessions"][-1]["sid"] == "s", "the handshake")
        cases = [
            # name, ids, ids on the wire
            ("one", "7", [7]),
            ("a list and a range", "7001, 7002 8000-8002", [7001, 7002, 8000, 8001, 8002]),
            ("the largest id", "4294967295", [2 ** 32 - 1]),
        ]
        for name, ids, wire_ids in cases:
            with self.subTest(name):
                answer = self.admin_ok("/admin/push/send", {"ids": ids, "write_gap_ms": 0})
                wire = b"".join(b"\x00\x04" + i.to_bytes(4, "little") for i in wire_ids)
                data = b""
                while len(data) < len(wire):
                    data += sock.recv(len(wire) - len(data))
                self.assertEqual(wire, data)
                self.assertEqual((len(wire), wire.hex()), (answer["round_bytes"], answer["round_hex"]))
        for ids in ("", "x", "5-3", "1-", "4294967296", "0-100000"):
            with self.subTest(bad=ids):
                status, data = self.admin("/admin/push/send", {"ids": ids})
                self.assertEqual(400, status, data)
                self.assertIn("ids", data["error"])
        self.assertEqual(400, self.admin("/admin/push/send", {"ids": "1", "raw_b64": "AA=="})[0])


class BoundsTest(ConsoleTestCase):
    """What an open console and a long run cost: closed sessions and old
    sids are let go, and the page reads only what changed."""

    def connect(self, handshake):
        sock = socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS)
        self.addCleanup(sock.close)
        sock.sendall(handshake)
        return sock

    def sessions(self, since=None):
        return self.admin_ok("/admin/push/sessions" + ("" if since is None else "?since=%d" % since))

    def test_closed_sessions_beyond_the_limit_go_and_connected_ones_stay(self):
        with mock.patch.object(push_server, "MAX_CLOSED_SESSIONS", 2):
            kept = self.connect(b"Get /kept\r\n")
            self.wait_for(lambda: [s["sid"] for s in self.sessions()["sessions"]] == ["kept"], "one session")
            for n in range(4):
                self.connect(b"Get /s%d\r\n" % n).close()
                self.wait_for(lambda: not any(s["connected"] for s in self.sessions()["sessions"]
                                              if s["sid"] == "s%d" % n), "session s%d closed" % n)
            self.assertEqual([("kept", True), ("s2", False), ("s3", False)],
                             [(s["sid"], s["connected"]) for s in self.sessions()["sessions"]])
            kept.close()
            self.wait_for(lambda: [(s["sid"], s["connected"]) for s in self.sessions()["sessions"]] ==
                          [("kept", False), ("s3", False)], "the one closed longest ago to go")

    def test_sessions_since_a_revision_are_those_that_changed(self):
        self.connect(b"Get /a\r\n")
        self.wait_for(lambda: [s["sid"] for s in self.sessions()["sessions"]] == ["a"], "a")
        first = self.sessions()
        self.assertEqual(([], [first["sessions"][0]["id"]]),
                         (self.sessions(first["revision"])["sessions"], self.sessions(first["revision"])["ids"]))
        b = self.connect(b"Get /b\r\n")
        self.wait_for(lambda: [s["sid"] for s in self.sessions(first["revision"])["sessions"]] == ["b"],
                      "b alone")
        self.admin_ok("/admin/push/send", {"ids": "7", "sid": "b"})
        self.assertEqual(6, len(b.recv(6)))
        changed = self.sessions(first["revision"])
        self.assertEqual([("b", 6)], [(s["sid"], s["bytes_sent"]) for s in changed["sessions"]])
        self.admin_ok("/admin/reset", {})
        self.wait_for(lambda: self.sessions(changed["revision"])["ids"] == [], "nothing listed after a reset")
        self.assertEqual(400, self.admin("/admin/push/sessions?since=-1")[0])

    def test_old_sids_are_forgotten(self):
        with mock.patch.object(locator, "MAX_SIDS", 3):
            sids = [json.loads(self.call("/api.php?qt=u%d" % n).body)["sid"] for n in range(5)]
            self.assertEqual(sids[2:], self.admin_ok("/admin/locator")["issued_sids"])
            self.assertEqual(5, self.admin_ok("/admin/state")["lookups"])
            self.connect(b"Get /%s\r\n" % sids[0].encode())
            self.connect(b"Get /%s\r\n" % sids[4].encode())
            self.wait_for(lambda: len([s for s in self.sessions()["sessions"] if s["sid"]]) == 2, "both")
            self.assertEqual({sids[0]: False, sids[4]: True},
                             {s["sid"]: s["sid_issued"] for s in self.sessions()["sessions"]})


class AdminCommandTest(ConsoleTestCase):
    def admin_command(self, *args):
        """(exit code, what it printed, what it said on stderr)."""
        out, err = io.StringIO(), io.StringIO()
        with redirect_stderr(err):
            code = admin_cli.run(["--server", "http://127.0.0.1:%d" % self.server.http_port, *args], out)
        return code, out.getvalue(), err.getvalue()

    def test_fault_options_become_the_fault_fields(self):
        code, out, _ = self.admin_command(
            "fault", "add", "--match", "m=dataGet", "--match", "scheme=https", "--count", "2",
            "--result", "01", "--body-text", "", "--verify", "upper", "--content-length", "missing",
            "--headers", "X-One: 1", "--persistent")
        self.assertEqual((0, "fault 1 added\n"), (code, out))
        self.assertEqual({"match": {"m": "dataGet", "scheme": "https"}, "count": 2, "result": "01",
                          "body_text": "", "verify": "upper", "content_length": "missing",
                          "headers": [["X-One", "1"]], "persistent": True},
                         self.admin_ok("/admin/faults")["faults"][0]["fields"])
        cases = [
            # what was typed, the result sent
            ("1002", 1002), ("null", None), ("01", "01"), ("-5", -5), ("ok", "ok"),
        ]
        for typed, sent in cases:
            with self.subTest(result=typed):
                self.assertEqual(sent, admin_cli.result_value(typed))

    def test_faults_listed_removed_and_refused(self):
        self.admin_command("fault", "add", "--status", "503")
        code, out, _ = self.admin_command("fault", "list")
        self.assertEqual((0, "#1 match any request: status=503 (1 left, used 0)\n"), (code, out))
        self.assertEqual((0, "fault 1 removed\n"), self.admin_command("fault", "remove", "1")[:2])
        code, _, err = self.admin_command("fault", "add", "--status", "99")
        self.assertEqual(1, code)
        self.assertIn("400 fault 0: status must be a whole number from 100 to 999", err)

    def test_log_lists_with_filters_and_shows_failed_checks(self):
        self.data_get(self.stamp_value, token=b"alice", signature=b"0" * 32)
        self.data_get(self.stamp_value, token=b"bob")
        code, out, _ = self.admin_command("log", "list", "--failed")
        self.assertEqual(0, code)
        self.assertIn('user="alice"', out)
        self.assertNotIn('user="bob"', out)
        self.assertIn('signature FAILED: sent "%s", expected "%s"' % ("0" * 32, sign(self.stamp_value, b"alice").decode()), out)
        code, out, _ = self.admin_command("--json", "log", "list", "--user", "bob")
        self.assertEqual(["bob"], [e["parsed"]["user"] for e in json.loads(out)["entries"]])

    def test_tail_prints_entries_as_they_arrive(self):
        self.call("/proxyerr.php?before")
        results = {}

        def tail():
            results["tail"] = self.admin_command("--json", "log", "tail", "--count", "1", "--service",
                                                 "proxy check")
        thread = threading.Thread(target=tail)
        thread.start()
        self.wait_for(lambda: any("/console/events" in line for line in self.log_lines), "the stream")
        self.call("/api.php?a=common&m=stamp")
        self.call("/proxyerr.php?after")
        thread.join(WAIT_SECONDS)
        self.assertFalse(thread.is_alive())
        code, out, _ = results["tail"]
        self.assertEqual((0, ["after"]), (code, [json.loads(line)["query"] for line in out.splitlines()]))

    def test_data_and_push_commands(self):
        self.assertEqual(0, self.admin_command("data", "seed-unit", "u", "app", "--text", "<b>x</b>")[0])
        self.assertEqual(0, self.admin_command("data", "set-switch", "u", "app", "4")[0])
        code, out, _ = self.admin_command("data", "user", "u")
        self.assertEqual(0, code)
        self.assertIn("version 1 type 1, 8 bytes: b'<b>x</b>'", out)
        self.assertIn('switch "app" = 4', out)
        sock = socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS)
        self.addCleanup(sock.close)
        sock.sendall(b"Get /cli\r\n")
        self.wait_for(lambda: any(s["sid"] == "cli" for s in self.admin_ok("/admin/push/sessions")["sessions"]),
                      "the handshake")
        code, out, _ = self.admin_command("push", "send", "9", "10-11")
        self.assertEqual(0, code, out)
        self.assertEqual(b"".join(b"\x00\x04" + i.to_bytes(4, "little") for i in (9, 10, 11)),
                         sock.recv(18))
        self.assertEqual(0, self.admin_command("push", "close", "--sid", "cli")[0])
        self.assertEqual(b"", sock.recv(10), "closed from the server's side")

    def test_an_unreachable_server_is_one_line_and_exit_code_2(self):
        port = self.server.http_port
        self.server.stop()
        out, err = io.StringIO(), io.StringIO()
        with redirect_stderr(err):
            code = admin_cli.run(["--server", "http://127.0.0.1:%d" % port, "state"], out)
        self.assertEqual(2, code)
        self.assertIn("cannot reach the development server at http://127.0.0.1:%d" % port, err.getvalue())


if __name__ == "__main__":
    unittest.main()
