"""The data API over real sockets, HTTP and HTTPS (the test CA verified and
the name checked like any careful client): stamps, signatures, uploads,
downloads, the request log, scripted faults and malformed requests."""

import base64
import hashlib
import io
import json
import socket
import ssl
import time
import unittest

from tests import support
from tests.support import sign, verify
from corvel_devserver import console_log, protocol


def body_json(answer):
    return json.loads(answer.body.decode("utf-8"))


class StampTest(support.ServerTestCase):
    def test_stamp_answer_is_one_member_without_blanks(self):
        for secure in (False, True):
            with self.subTest(secure=secure):
                answer = self.call("/api.php?a=common&m=stamp", secure=secure)
                self.assertEqual(200, answer.status)
                self.assertEqual("1", answer.header("API-RESULT"))
                self.assertRegex(answer.body, rb'^\{"stamp":"[A-Za-z0-9]+"\}$')

    def test_every_stamp_request_gets_the_current_stamp_on_both_ports(self):
        self.assertEqual(self.stamp(), json.loads(self.call("/api.php?a=common&m=stamp", secure=True).body)
                         ["stamp"].encode())

    def test_expired_stamp_is_refused_with_the_fresh_one(self):
        old = self.stamp()
        fresh = self.admin_ok("/admin/stamp", {"action": "expire"})["current"].encode()
        self.assertNotEqual(old, fresh)
        answer = self.data_get(old)
        self.assertEqual(("1002", b'{"stamp":"%s"}' % fresh), (answer.header("API-RESULT"), answer.body))
        self.assertIsNone(answer.header("API-VERIFY"))
        self.assertEqual("1", self.data_get(fresh).header("API-RESULT"))

    def test_unknown_stamp_is_refused_like_an_expired_one(self):
        current = self.stamp()
        answer = self.data_get(b"NeverIssued")
        self.assertEqual("1002", answer.header("API-RESULT"))
        self.assertEqual(b'{"stamp":"%s"}' % current, answer.body)

    def test_stamp_actions(self):
        first = self.stamp()
        rotated = self.admin_ok("/admin/stamp", {"action": "rotate"})["current"].encode()
        self.assertEqual("1", self.data_get(first).header("API-RESULT"), "rotate keeps old stamps")
        self.admin_ok("/admin/stamp", {"action": "expire_all"})
        for stamp in (first, rotated):
            self.assertEqual("1002", self.data_get(stamp).header("API-RESULT"))
        self.assertEqual("x", self.admin_ok("/admin/stamp", {"action": "set", "stamp": "x"})["current"])
        self.assertEqual(b'{"stamp":"x"}', self.call("/api.php?a=common&m=stamp").body)
        self.assertEqual("1", self.data_get(b"x").header("API-RESULT"), "a one-character stamp works")

    def test_bad_stamp_actions_are_refused(self):
        for payload in ({"action": "melt"}, {"action": "set"}, {"action": "set", "stamp": "a-b"},
                        {"action": "set", "stamp": ""}):
            with self.subTest(payload=payload):
                status, data = self.admin("/admin/stamp", payload)
                self.assertEqual(400, status)
                self.assertIn("error", data)


class SignatureTest(support.ServerTestCase):
    def test_signature_is_checked_over_the_token_decoded_once(self):
        stamp = self.stamp()
        cases = [
            # name, qt as sent, signature, expected API-RESULT
            ("plain token", b"user1", sign(stamp, b"user1"), "1"),
            ("escaped full stop", b"a%2Eb", sign(stamp, b"a%2Eb"), "1"),
            ("escaped full stop signed plain", b"a%2Eb", sign(stamp, b"a.b"), "1"),
            ("plus signed as a blank", b"a+b", sign(stamp, b"a+b"), "1"),
            ("plus signed as a plus", b"a+b", sign(stamp, b"a%2Bb"), "3"),
            ("escaped plus signed as a plus", b"a%2Bb", sign(stamp, b"a%2Bb"), "1"),
            ("signed over the escaped text", b"a%2Eb", hashlib.md5((stamp + b"a%2Eb" + stamp)[:-1])
             .hexdigest().encode(), "3"),
            ("upper-case signature", b"user1", sign(stamp, b"user1").upper(), "3"),
            ("signed with another stamp", b"user1", sign(b"Other", b"user1"), "3"),
            ("whole text signed, last byte kept", b"user1",
             hashlib.md5(stamp + b"user1" + stamp).hexdigest().encode(), "3"),
            ("empty token", b"", sign(stamp, b""), "1"),
        ]
        for name, qt, signature, expected in cases:
            with self.subTest(name):
                answer = self.data_get(stamp, token=qt, signature=signature)
                self.assertEqual(expected, answer.header("API-RESULT"), answer.body)

    def test_full_stop_plain_and_escaped_reach_the_same_data(self):
        stamp = self.stamp()
        self.assertEqual(b'{"version":"1"}', self.upload(stamp, b"abc", token=b"a%2Eb").body)
        answer = self.data_get(stamp, token=b"a.b")
        self.assertEqual([([b"type:1", b"version:1"], b"abc")],
                         protocol.decode_record_stream(answer.body))


class DownloadTest(support.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.stamp_value = self.stamp()

    def seed(self, version, record_type=1, data=""):
        return self.admin_ok("/admin/units", {"user": "user", "app": "app", "type": record_type,
                                              "data_text": data, "version": version})["version"]

    def test_nothing_stored_is_an_empty_verified_stream(self):
        answer = self.data_get(self.stamp_value)
        self.assertEqual(("1", b""), (answer.header("API-RESULT"), answer.body))
        self.assertEqual(verify(self.stamp_value, b""), answer.header("API-VERIFY"))

    def test_the_29_byte_record_on_the_wire(self):
        self.seed(5)
        for secure in (False, True):
            with self.subTest(secure=secure):
                answer = self.data_get(self.stamp_value, secure=secure)
                self.assertEqual(b"\0\0\0\0\x1d\0\0\0type:1\r\nversion:5\r\n\r\n", answer.body)
                self.assertEqual("29", answer.header("Content-Length"))
                self.assertEqual(verify(self.stamp_value, answer.body), answer.header("API-VERIFY"))

    def test_vt_comes_back_raised_by_360(self):
        self.assertEqual("1360", self.data_get(self.stamp_value, vt=b"1000").header("vt"))

    def test_versions_after_current_up_to_target(self):
        self.seed(1, 1, "a")
        self.seed(2, 2, "b")
        self.seed(3, 2, "c")
        cases = [
            ("from the start", b"", b"", [b"version:1", b"version:2", b"version:3"]),
            ("after 1", b"1", b"", [b"version:2", b"version:3"]),
            ("up to 2", b"", b"2", [b"version:1", b"version:2"]),
            ("nothing newer", b"3", b"", []),
        ]
        for name, current, target, versions in cases:
            with self.subTest(name):
                answer = self.data_get(self.stamp_value, current=current, target=target)
                records = protocol.decode_record_stream(answer.body)
                self.assertEqual(versions, [header[1] for header, _ in records])

    def test_malformed_parameters_are_refused(self):
        stamp = self.stamp_value
        base = b"a=increment&m=dataGet&stamp=%s&sign=%s&qt=user&app=app" % (stamp, sign(stamp, b"user"))
        cases = [
            ("version not a number", base + b"&current_version=abc&target_version=&vt=1"),
            ("target not a number", base + b"&current_version=&target_version=-1&vt=1"),
            ("vt missing", base + b"&current_version=&target_version="),
            ("vt not a number", base + b"&current_version=&target_version=&vt=x"),
            ("app repeated", base + b"&app=b&current_version=&target_version=&vt=1"),
            ("qt missing", b"a=increment&m=dataGet&stamp=%s&sign=x&app=a&current_version=&"
                           b"target_version=&vt=1" % stamp),
        ]
        for name, query in cases:
            with self.subTest(name):
                answer = self.call("/api.php?" + query.decode())
                self.assertEqual((200, "4"), (answer.status, answer.header("API-RESULT")), answer.body)
                self.assertIn("error", body_json(answer))


class UploadTest(support.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.stamp_value = self.stamp()

    def units(self, user="user", app="app"):
        return self.admin_ok("/admin/units?user=%s&app=%s" % (user, app))["units"]

    def test_upload_answers_the_new_version_with_a_digest(self):
        answer = self.upload(self.stamp_value, b"abc")
        self.assertEqual(("1", b'{"version":"1"}'), (answer.header("API-RESULT"), answer.body))
        self.assertEqual(verify(self.stamp_value, answer.body), answer.header("API-VERIFY"))
        self.assertEqual("369", answer.header("vt"))

    def test_replace_append_and_versions(self):
        steps = [(True, b"one"), (False, b"two"), (True, b"three"), (False, b"four")]
        for number, (full, data) in enumerate(steps, start=1):
            answer = self.upload(self.stamp_value, data, full=full, secure=number % 2 == 0)
            self.assertEqual(b'{"version":"%d"}' % number, answer.body)
        stored = [(u["version"], u["type"], base64.b64decode(u["data_b64"])) for u in self.units()]
        self.assertEqual([(3, 1, b"three"), (4, 2, b"four")], stored)

    def test_upload_keeps_the_client_details(self):
        self.upload(self.stamp_value, b"\0\xff", current=b"12", supply=b"1", force=True,
                    ext_data=" upload_by=PC1;tag", sid=b"s1")
        unit = self.units()[0]
        self.assertEqual(("upload_by=PC1;tag", "12", 1), (unit["ext_data"], unit["client_version"],
                                                            unit["supply"]))
        self.assertEqual(b"\0\xff", base64.b64decode(unit["data_b64"]))

    def test_log_records_sid_force_supply_and_ext_data(self):
        cases = [
            # name, upload options, the Ext-Data value after the colon, parsed fields
            ("forced whole set with sid and tag",
             dict(force=True, supply=b"1", sid=b"s%2E1", ext_data=" upload_by=PC1;tag"),
             "  upload_by=PC1;tag",
             {"force": True, "supply": 1, "sid": "s.1", "ext_data": " upload_by=PC1;tag"}),
            ("addition without sid or host name", dict(full=False, ext_data=" upload_by="),
             "  upload_by=", {"force": False, "supply": 0, "sid": None, "ext_data": " upload_by="}),
            ("no Ext-Data header", dict(ext_data=None), None,
             {"force": False, "supply": 0, "sid": None, "ext_data": None}),
        ]
        for name, options, header, fields in cases:
            with self.subTest(name):
                self.assertEqual("1", self.upload(self.stamp_value, b"abc", **options).header("API-RESULT"))
                entry = self.admin_ok("/admin/log")["entries"][-1]
                self.assertEqual(header, dict(entry["headers"]).get("Ext-Data"))
                self.assertEqual(fields, {k: entry["parsed"][k] for k in fields})

    def test_four_mib_upload_is_stored_whole(self):
        data = bytes(range(256)) * (4 * 1024 * 1024 // 256)
        answer = self.upload(self.stamp_value, data, secure=True)
        self.assertEqual(("1", b'{"version":"1"}'), (answer.header("API-RESULT"), answer.body))
        unit = self.units()[0]
        self.assertEqual((len(data), hashlib.md5(data).hexdigest()), (unit["length"], unit["md5"]))

    def test_refused_uploads_store_nothing(self):
        stamp = self.stamp_value
        cases = [
            ("digest of other bytes", dict(digest=hashlib.md5(b"abd").hexdigest().encode()), "2"),
            ("upper-case digest", dict(digest=hashlib.md5(b"abc").hexdigest().upper().encode()), "2"),
            ("wrong signature", dict(signature=sign(stamp, b"someone")), "3"),
            ("force on an addition", dict(full=False, force=True), "4"),
            ("supply out of range", dict(supply=b"7"), "4"),
            ("expired stamp", dict(), "1002"),
        ]
        for name, options, expected in cases:
            with self.subTest(name):
                use = b"Expired" if name == "expired stamp" else stamp
                answer = self.upload(use, b"abc", **options)
                self.assertEqual(expected, answer.header("API-RESULT"), answer.body)
                self.assertIsNone(answer.header("API-VERIFY"))
        self.assertEqual([], self.units())

    def test_upload_must_be_a_post(self):
        stamp = self.stamp_value
        query = "a=increment&m=dataAdd&stamp=%s&sign=%s&qt=user&app=app&src=1&current_version=" \
                "&md5=%s&supply=0&vt=1" % (stamp.decode(), sign(stamp, b"user").decode(),
                                           hashlib.md5(b"").hexdigest())
        self.assertEqual("4", self.call("/api.php?" + query).header("API-RESULT"))


class RequestLogTest(support.ServerTestCase):
    def test_entry_holds_the_request_exactly_as_received(self):
        stamp = self.stamp()
        self.admin_ok("/admin/log/clear", {})
        self.upload(stamp, b"a\0b", token=b"a%2Eb+c", app=b"my.app", secure=True,
                    ext_data=" upload_by=PC1")
        entry = self.admin_ok("/admin/log")["entries"][-1]
        self.assertEqual(("https", "POST", "/api.php", "HTTP/1.0"),
                         (entry["scheme"], entry["method"], entry["path"], entry["http_version"]))
        self.assertIn("&qt=a%2Eb+c&app=my.app&", entry["query"])
        # Values exactly as sent after the colon, blanks included.
        self.assertEqual(["Host", " localhost"], entry["headers"][0])
        self.assertEqual(["Connection", "close"], entry["headers"][1])
        self.assertEqual(["Ext-Data", "  upload_by=PC1"], entry["headers"][2])
        self.assertEqual(b"a\0b", base64.b64decode(entry["body_b64"]))
        self.assertEqual(("a.b c", "my.app", 1), (entry["parsed"]["user"], entry["parsed"]["app"],
                                                 entry["parsed"]["stored_version"]))
        self.assertEqual((200, 1), (entry["response"]["status"], entry["response"]["api_result"]))

    def test_log_reads_after_an_id_and_clears(self):
        for _ in range(3):
            self.stamp()
        log = self.admin_ok("/admin/log")
        ids = [e["id"] for e in log["entries"]]
        self.assertEqual(3, len(ids))
        self.assertEqual(ids[1:], [e["id"] for e in self.admin_ok("/admin/log?since=%d" % ids[0])["entries"]])
        self.assertEqual(3, self.admin_ok("/admin/log/clear", {})["cleared"])
        self.stamp()
        after = self.admin_ok("/admin/log")["entries"]
        self.assertEqual([log["next_id"]], [e["id"] for e in after], "ids are not reused")

    def test_admin_requests_are_not_logged(self):
        self.admin_ok("/admin/state")
        self.assertEqual([], self.admin_ok("/admin/log")["entries"])

    def test_an_entry_keeps_64_kib_of_the_body_and_describes_all_of_it(self):
        stamp = self.stamp()
        kept = 64 * 1024
        cases = [
            ("small", b"a\0b"),
            ("exactly what is kept", bytes(range(256)) * (kept // 256)),
            ("one byte more", bytes(range(256)) * (kept // 256) + b"!"),
            ("4 MiB", bytes(range(255)) * (4 * 1024 * 1024 // 255)),
        ]
        for name, data in cases:
            with self.subTest(name):
                self.assertEqual("1", self.upload(stamp, data).header("API-RESULT"))
                entry = self.admin_ok("/admin/log")["entries"][-1]
                self.assertEqual(
                    (data[:kept], len(data) > kept, len(data), hashlib.md5(data).hexdigest()),
                    (base64.b64decode(entry["body_b64"]), entry["body_truncated"],
                     entry["body_length"], entry["body_md5"]))
                self.assertLess(len(json.dumps(entry)), 100 * 1024, "the entry stays small")


class LogLineTest(support.ServerTestCase):
    """One line per request, admin requests included, on the console log;
    the request log leaves admin requests out."""

    def setUp(self):
        super().setUp()
        self.stream = io.StringIO()
        self.addCleanup(console_log.stop_logging, console_log.log_to(self.stream))

    def test_each_request_gives_one_line(self):
        cases = [
            # name, what to send (and an admin fault to add first), the line after the time,
            # whether the request log gets an entry
            ("stamp", dict(target="/api.php?a=common&m=stamp"),
             "http 127.0.0.1 GET /api.php?a=common&m=stamp -> 200 API-RESULT 1 (%d bytes)", True),
            ("stamp over HTTPS", dict(target="/api.php?a=common&m=stamp", secure=True),
             "https 127.0.0.1 GET /api.php?a=common&m=stamp -> 200 API-RESULT 1 (%d bytes)", True),
            ("refused download", dict(target="/api.php?a=increment&m=dataGet"),
             "http 127.0.0.1 GET /api.php?a=increment&m=dataGet -> 200 API-RESULT 4 (%d bytes)", True),
            ("lookup", dict(target="/api.php?qt=tok"),
             "http 127.0.0.1 GET /api.php?qt=tok -> 200 (%d bytes)", True),
            ("proxy check", dict(target="/proxyerr.php", method="POST"),
             "http 127.0.0.1 POST /proxyerr.php -> 200 (%d bytes)", True),
            ("unknown path", dict(target="/index.html"),
             "http 127.0.0.1 GET /index.html -> 404 (%d bytes)", True),
            ("faulted stamp", dict(target="/api.php?a=common&m=stamp",
                                   fault={"match": {"m": "stamp"}, "result": 500, "body_text": "no"}),
             "http 127.0.0.1 GET /api.php?a=common&m=stamp -> 200 API-RESULT 500 (%d bytes) [fault 1]",
             True),
            ("control characters escaped", dict(target="/x\x1b[2J\x7f\x9b"),
             "http 127.0.0.1 GET /x\\x1b[2J\\x7f\\x9b -> 404 (%d bytes)", True),
            ("target of 200 characters shown whole", dict(target="/" + "z" * 199),
             "http 127.0.0.1 GET /" + "z" * 199 + " -> 404 (%d bytes)", True),
            ("longer target cut, with its length", dict(target="/" + "y" * 240 + "&vt=7"),
             "http 127.0.0.1 GET /" + "y" * 199 + "... (246 characters) -> 404 (%d bytes)", True),
            ("admin read", dict(target="/admin/faults"),
             "http 127.0.0.1 GET /admin/faults -> 200 (%d bytes)", False),
            ("admin write", dict(target="/admin/faults/clear", method="POST"),
             "http 127.0.0.1 POST /admin/faults/clear -> 200 (%d bytes)", False),
            ("admin refusal", dict(target="/admin/nothing"),
             "http 127.0.0.1 GET /admin/nothing -> 404 (%d bytes)", False),
            ("admin over HTTPS", dict(target="/admin/state", secure=True),
             "https 127.0.0.1 GET /admin/state -> 404 (%d bytes)", False),
            ("chunked body", dict(target="/api.php", method="POST", headers=["Transfer-Encoding: x"],
                                  content_length=False),
             "http 127.0.0.1 POST /api.php -> 411 (%d bytes)", False),
        ]
        for name, request, expected, logged in cases:
            with self.subTest(name):
                request = dict(request)
                fault = request.pop("fault", None)
                if fault is not None:
                    self.admin_ok("/admin/faults", fault)
                before = self.logged()
                lines = self.lines_of(lambda: self.call(**request))
                self.assertEqual(1, len(lines), lines)
                self.assertRegex(lines[0], r"\A\d\d:\d\d:\d\d\.\d\d\d ")
                # The size is the body's as sent.
                self.assertEqual(expected % len(self.answer.body), lines[0][13:])
                self.assertEqual(before + logged, self.logged())

    def test_a_request_http_server_refuses_itself_gives_one_line(self):
        before = self.logged()
        lines = self.lines_of(lambda: support.exchange_raw(self.server.http_port,
                                                           b"\x16\x03\x01 nonsense\r\n\r\n"))
        self.assertEqual(400, self.answer.status)
        self.assertEqual(1, len(lines), lines)
        self.assertIn(" http 127.0.0.1 code 400, message Bad HTTP/0.9 request type "
                      "('\\x16\\x03\\x01')", lines[0])
        self.assertEqual(before, self.logged())

    def test_connections_without_a_request(self):
        def tls_then_close():
            with socket.create_connection(("127.0.0.1", self.server.https_port), timeout=10) as raw:
                with support.client_context().wrap_socket(raw, server_hostname="localhost"):
                    pass

        def plain_to_the_tls_port():
            with socket.create_connection(("127.0.0.1", self.server.https_port), timeout=10) as raw:
                raw.sendall(b"GET / HTTP/1.0\r\n\r\n")
                try:
                    raw.recv(100)
                except ConnectionResetError:
                    pass

        def plain_then_close():
            socket.create_connection(("127.0.0.1", self.server.http_port), timeout=10).close()

        cases = [
            # name, what the client does, the line after the time (None: no line)
            ("TLS handshake, then closed: how WinINet under Wine refuses a certificate",
             tls_then_close, "https 127.0.0.1 TLS connection closed after the handshake without a "
                             "request (did the client refuse the certificate?)"),
            ("no TLS on the HTTPS port", plain_to_the_tls_port,
             "https 127.0.0.1 TLS handshake failed: "),
            ("plain HTTP connection closed at once", plain_then_close, None),
        ]
        for name, client, expected in cases:
            with self.subTest(name):
                before = self.logged()
                self.stream.seek(0)
                self.stream.truncate()
                client()
                # The server's thread writes the line after the client is gone;
                # the admin request that follows gives its own line.
                deadline = time.monotonic() + 5
                while expected is not None and not self.stream.getvalue() and \
                        time.monotonic() < deadline:
                    time.sleep(0.02)
                time.sleep(0.2)
                lines = self.stream.getvalue().splitlines()
                if expected is None:
                    self.assertEqual([], lines)
                else:
                    self.assertEqual(1, len(lines), lines)
                    self.assertTrue(lines[0][13:].startswith(expected), lines[0])
                self.assertEqual(before, self.logged(), "nothing in the request log")

    def lines_of(self, send):
        """The lines written while send runs; its answer goes to self.answer."""
        self.stream.seek(0)
        self.stream.truncate()
        self.answer = send()
        return self.stream.getvalue().splitlines()

    def logged(self):
        return self.admin_ok("/admin/state")["log_entries"]


class FaultOnTheWireTest(support.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.stamp_value = self.stamp()
        self.admin_ok("/admin/units", {"user": "user", "app": "app", "type": 1, "data_text": "abc"})
        self.good = self.data_get(self.stamp_value)

    def fault(self, fields):
        fields = dict(fields, match={"m": "dataGet"})
        return self.admin_ok("/admin/faults", fields)["ids"][0]

    def test_each_fault_changes_exactly_the_next_download(self):
        good_body = self.good.body
        digest = verify(self.stamp_value, good_body)
        cases = [
            # name, fault, check(answer)
            ("result with its default body", {"result": 1002},
             lambda a: (a.header("API-RESULT"), a.body) == ("1002", b'{"stamp":"%s"}' % self.stamp_value)),
            ("result without a body", {"result": 1002, "body_text": ""},
             lambda a: (a.header("API-RESULT"), a.body) == ("1002", b"")),
            ("other result", {"result": 500},
             lambda a: (a.header("API-RESULT"), a.header("API-VERIFY"), a.header("vt")) == ("500", None, "367")),
            ("http status", {"status": 503}, lambda a: a.status == 503),
            ("wrong digest", {"verify": "wrong"},
             lambda a: a.body == good_body and a.header("API-VERIFY") not in (None, digest)),
            ("missing digest", {"verify": "missing"}, lambda a: a.header("API-VERIFY") is None),
            ("upper-case digest", {"verify": "upper"}, lambda a: a.header("API-VERIFY") == digest.upper()),
            ("sized body", {"body_size": 100000},
             lambda a: a.body == b"x" * 100000 and a.header("API-VERIFY") == verify(self.stamp_value, a.body)),
            ("given bytes", {"body_b64": base64.b64encode(b"\1\2\3").decode()},
             lambda a: a.body == b"\1\2\3" and a.header("Content-Length") == "3"),
            ("length too large", {"content_length": 1000},
             lambda a: a.header("Content-Length") == "1000" and a.body == good_body),
            ("length too small", {"content_length": 2},
             lambda a: a.header("Content-Length") == "2" and a.body == good_body),
            ("no length", {"content_length": "missing"},
             lambda a: a.header("Content-Length") is None and a.body == good_body),
            ("cut after 10 body bytes", {"drop_after": 10},
             lambda a: a.body == good_body[:10] and a.header("Content-Length") == str(len(good_body))),
            ("reset after 0 body bytes", {"drop_after": 0, "drop_mode": "reset"},
             lambda a: a.body == b"" and a.complete_head),
            ("extra header twice", {"headers": [["API-RESULT", "7"]]},
             lambda a: [v for k, v in a.headers if k == "API-RESULT"] == ["1", "7"]),
        ]
        for name, fields, check in cases:
            with self.subTest(name):
                self.fault(fields)
                answer = self.data_get(self.stamp_value)
                self.assertTrue(check(answer), answer.raw[:400])
                after = self.data_get(self.stamp_value)
                self.assertEqual(self.good.body, after.body, "the fault is used up")
                self.assertEqual(self.good.header("API-VERIFY"), after.header("API-VERIFY"))

    def test_delay_holds_the_answer_back_at_least_that_long(self):
        self.fault({"delay_ms": 300})
        started = time.monotonic()
        answer = self.data_get(self.stamp_value)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(self.good.body, answer.body)

    def test_trickle_sends_the_whole_body_a_byte_at_a_time(self):
        self.fault({"trickle_ms": 20})
        started = time.monotonic()
        answer = self.data_get(self.stamp_value)
        self.assertGreaterEqual(time.monotonic() - started, 0.02 * (len(self.good.body) - 1))
        self.assertEqual(self.good.body, answer.body)
        self.assertEqual(self.good.header("API-VERIFY"), answer.header("API-VERIFY"))

    def test_trickle_with_a_cut_sends_that_many_bytes_then_cuts(self):
        self.fault({"trickle_ms": 10, "drop_after": 5})
        answer = self.data_get(self.stamp_value)
        self.assertEqual(self.good.body[:5], answer.body)

    def test_count_and_match_select_requests(self):
        self.admin_ok("/admin/faults", {"match": {"m": "dataGet", "scheme": "https"}, "count": 2,
                                        "status": 500})
        self.assertEqual(200, self.data_get(self.stamp_value).status, "http does not match")
        self.assertEqual(500, self.data_get(self.stamp_value, secure=True).status)
        self.assertEqual(500, self.data_get(self.stamp_value, secure=True).status)
        self.assertEqual(200, self.data_get(self.stamp_value, secure=True).status)

    def test_scripted_result_keeps_the_upload_from_being_stored(self):
        cases = [("scripted result", {"result": 1002}, 1), ("cut connection", {"drop_after": 0}, 2)]
        for name, fields, units in cases:
            with self.subTest(name):
                self.admin_ok("/admin/faults", dict(fields, match={"m": "dataAdd"}))
                self.upload(self.stamp_value, b"more", full=False)
                stored = self.admin_ok("/admin/units?user=user&app=app")["units"]
                self.assertEqual(units, len(stored))

    def test_bad_fault_is_refused_and_nothing_is_added(self):
        status, data = self.admin("/admin/faults", {"faults": [{"status": 500}, {"statuss": 1}]})
        self.assertEqual(400, status)
        self.assertIn("fault 1", data["error"])
        self.assertEqual([], self.admin_ok("/admin/faults")["faults"])

    def test_proxy_check_answers_and_can_refuse(self):
        self.assertEqual(200, self.call("/proxyerr.php").status)
        self.admin_ok("/admin/faults", {"match": {"path": "/proxyerr.php"}, "status": 407,
                                        "persistent": True})
        self.assertEqual([407, 407], [self.call("/proxyerr.php").status for _ in range(2)])
        self.admin_ok("/admin/faults/clear", {})
        self.assertEqual(200, self.call("/proxyerr.php").status)


class MalformedRequestTest(support.ServerTestCase):
    def raw(self, data, secure=False):
        port = self.server.https_port if secure else self.server.http_port
        return support.exchange_raw(port, data, secure)

    def test_server_answers_bad_requests_and_keeps_serving(self):
        cases = [
            ("garbage request line", b"\x16\x03\x01 nonsense\r\n\r\n", 400),
            ("bad Content-Length", support.request_bytes("/api.php?a=common&m=stamp", "POST", b"",
                                                         ["Content-Length: abc"], False), 400),
            ("negative Content-Length", support.request_bytes("/api.php", "POST", b"",
                                                              ["Content-Length: -5"], False), 400),
            ("chunked body", support.request_bytes("/api.php", "POST", b"",
                                                   ["Transfer-Encoding: chunked"], False), 411),
            ("unknown path", support.request_bytes("/index.html"), 404),
            ("unsupported method", support.request_bytes("/api.php", "BREW"), 501),
            ("admin over https", None, 404),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                if data is None:
                    answer = self.raw(support.request_bytes("/admin/state"), secure=True)
                else:
                    answer = self.raw(data)
                self.assertEqual(status, answer.status, answer.raw[:200])
                self.assertNotIn(b"Traceback", answer.raw)
                self.assertEqual(200, self.call("/api.php?a=common&m=stamp").status)

    def test_api_refuses_unknown_or_missing_methods(self):
        for query in ("", "a=common", "a=common&m=nothing", "a=x&m=stamp", "qt=user&app=a", "a=%FF&m=%00"):
            with self.subTest(query=query):
                answer = self.call("/api.php?" + query)
                self.assertEqual((200, "4"), (answer.status, answer.header("API-RESULT")))

    def test_body_shorter_than_announced(self):
        with socket.create_connection(("127.0.0.1", self.server.http_port), timeout=10) as sock:
            sock.sendall(support.request_bytes("/api.php?a=common&m=stamp", "POST", b"",
                                               ["Content-Length: 100"], False) + b"short")
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(b"", sock.recv(100), "no answer to half a request")
        self.assertEqual(200, self.call("/api.php?a=common&m=stamp").status)

    def test_tls_handshake_failure_does_not_stop_the_server(self):
        with socket.create_connection(("127.0.0.1", self.server.https_port), timeout=10) as sock:
            sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
            try:
                sock.recv(100)
            except ConnectionResetError:
                pass
        self.assertEqual(200, self.call("/api.php?a=common&m=stamp", secure=True).status)

    def test_admin_refuses_bad_input(self):
        cases = [
            ("not JSON", "/admin/faults", "POST", b"{", 400),
            ("not an object", "/admin/faults", "POST", b"[1]", 400),
            ("unknown route", "/admin/nothing", "GET", b"", 404),
            ("wrong method", "/admin/reset", "GET", b"", 405),
            ("bad since", "/admin/log?since=x", "GET", b"", 400),
            ("unit without user", "/admin/units", "POST", b'{"app":"a"}', 400),
            ("unit user not Latin-1", "/admin/units", "POST", b'{"user":"\\u20ac","app":"a"}', 400),
            ("unit data not Base64", "/admin/units", "POST", b'{"user":"u","app":"a","data_b64":"!"}', 400),
        ]
        for name, path, method, body, status in cases:
            with self.subTest(name):
                answer = self.call(path, method, body)
                self.assertEqual(status, answer.status)
                self.assertIn("error", body_json(answer))

    def test_seeding_a_taken_version_is_a_conflict(self):
        unit = {"user": "u", "app": "a", "version": 3}
        self.admin_ok("/admin/units", unit)
        self.assertEqual(409, self.admin("/admin/units", unit)[0])


class ResetTest(support.ServerTestCase):
    def test_reset_forgets_everything(self):
        old = self.stamp()
        self.upload(old, b"abc")
        self.admin_ok("/admin/faults", {"status": 500})
        self.admin_ok("/admin/reset", {})
        state = self.admin_ok("/admin/state")
        self.assertEqual((0, 0, 0), (state["units"], state["faults"], state["log_entries"]))
        self.assertEqual("1002", self.data_get(old).header("API-RESULT"))


if __name__ == "__main__":
    unittest.main()


class UntrustedCertificateTest(support.ServerTestCase):
    def test_https_presents_a_certificate_no_client_trusts_until_reset(self):
        self.assertEqual(200, self.call("/api.php?a=common&m=stamp", secure=True).status)
        self.admin_ok("/admin/tls", {"certificate": "untrusted"})
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.call("/api.php?a=common&m=stamp", secure=True)
        self.assertEqual(200, self.call("/api.php?a=common&m=stamp").status, "plain HTTP unchanged")
        self.admin_ok("/admin/reset", {})
        self.assertEqual(200, self.call("/api.php?a=common&m=stamp", secure=True).status)

    def test_choice_is_checked(self):
        status, data = self.admin("/admin/tls", {"certificate": "maybe"})
        self.assertEqual(400, status)
        self.assertIn("trusted or untrusted", data["error"])
