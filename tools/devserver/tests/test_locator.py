"""The message-server locator over real sockets: the answer, a fresh sid per
lookup, what the log keeps, and scripted answers for the next lookups."""

import json
import re
import unittest

from tests import support


class LocatorTest(support.ServerTestCase):
    def lookup(self, token=b"user", secure=False):
        return self.call("/api.php?qt=" + token.decode("latin-1"), secure=secure)

    def test_answer_names_the_message_server_and_a_new_sid(self):
        sids = []
        for secure in (False, True):
            with self.subTest(secure=secure):
                answer = self.lookup(secure=secure)
                self.assertEqual((200, "application/json", None),
                                 (answer.status, answer.header("Content-Type"), answer.header("API-RESULT")))
                match = re.fullmatch(rb'\{"status":"ok","ip":"127\.0\.0\.1","port":"(\d+)",'
                                     rb'"sid":"([A-Za-z0-9]{24})"\}', answer.body)
                self.assertIsNotNone(match, answer.body)
                self.assertEqual(str(self.server.push_port).encode(), match.group(1))
                sids.append(match.group(2).decode())
        self.assertNotEqual(sids[0], sids[1], "every lookup gets its own sid")
        self.assertEqual(sids, self.admin_ok("/admin/locator")["issued_sids"])

    def test_lookup_is_logged_with_token_and_sid(self):
        answer = self.lookup(b"a%2Eb")
        entry = self.admin_ok("/admin/log")["entries"][-1]
        self.assertEqual("qt=a%2Eb", entry["query"])
        parsed = entry["parsed"]
        self.assertEqual((True, "a.b", json.loads(answer.body)["sid"], None),
                         (parsed["lookup"], parsed["token"], parsed["sid"], parsed["override"]))
        self.assertEqual(answer.body.decode(), parsed["reply"])

    def test_only_a_get_with_qt_alone_is_a_lookup(self):
        cases = [
            ("a POST", lambda: self.call("/api.php?qt=user", "POST")),
            ("qt twice", lambda: self.call("/api.php?qt=user&qt=other")),
            ("qt and more", lambda: self.call("/api.php?qt=user&app=x")),
        ]
        for name, send in cases:
            with self.subTest(name):
                self.assertEqual("4", send().header("API-RESULT"))
        self.assertEqual(0, self.admin_ok("/admin/locator")["lookups"])

    def test_overrides_answer_the_next_lookups_then_end(self):
        port = self.server.push_port
        cases = [
            # name, override, expected status, expected body (None: the real answer)
            ("status not ok", {"body_text": '{"status":"OK","ip":"127.0.0.1","port":"1","sid":"s"}'},
             200, b'{"status":"OK","ip":"127.0.0.1","port":"1","sid":"s"}'),
            ("numeric port", {"body_text": '{"status":"ok","ip":"127.0.0.1","port":${port},"sid":"s"}'},
             200, b'{"status":"ok","ip":"127.0.0.1","port":%d,"sid":"s"}' % port),
            ("port beyond 16 bits", {"body_text": '{"port":"%d"}' % (65536 + port)},
             200, b'{"port":"%d"}' % (65536 + port)),
            ("server error, real body", {"status": 500}, 500, None),
            ("empty body", {"body_text": "", "status": 404}, 404, b""),
        ]
        for name, override, status, body in cases:
            with self.subTest(name):
                self.admin_ok("/admin/locator", override)
                answer = self.lookup()
                self.assertEqual(status, answer.status)
                if body is None:
                    self.assertEqual("ok", json.loads(answer.body)["status"])
                else:
                    self.assertEqual(body, answer.body)
                self.assertEqual(200, self.lookup().status, "one lookup only")
                self.assertEqual("ok", json.loads(self.lookup().body)["status"])

    def test_count_clear_and_sid_placeholder(self):
        self.admin_ok("/admin/locator", {"body_text": '{"sid":"${sid}"}', "count": 3})
        first = json.loads(self.lookup().body)["sid"]
        self.assertRegex(first, r"^[A-Za-z0-9]{24}$")
        self.assertIn(first, self.admin_ok("/admin/locator")["issued_sids"])
        self.assertNotEqual(first, json.loads(self.lookup().body)["sid"])
        self.assertEqual({"cleared": 1}, self.admin_ok("/admin/locator", {"clear": True}))
        self.assertEqual("ok", json.loads(self.lookup().body)["status"])

    def test_faults_leave_lookups_alone(self):
        self.admin_ok("/admin/faults", {"status": 503})
        self.assertEqual(200, self.lookup().status)
        self.assertEqual(503, self.call("/api.php?a=common&m=stamp").status, "the fault is still there")

    def test_bad_overrides_are_refused(self):
        for payload in ({}, {"count": 2}, {"status": 42}, {"body_text": 5}, {"body_text": "", "count": 0},
                        {"clear": True, "count": 1}, {"body": "x"}):
            with self.subTest(payload=payload):
                status, data = self.admin("/admin/locator", payload)
                self.assertEqual(400, status)
                self.assertIn("error", data)
        self.assertEqual([], self.admin_ok("/admin/locator")["overrides"])

    def test_reset_forgets_overrides_and_sids(self):
        self.lookup()
        self.admin_ok("/admin/locator", {"status": 500, "count": 5})
        self.admin_ok("/admin/reset", {})
        state = self.admin_ok("/admin/locator")
        self.assertEqual(([], [], 0), (state["overrides"], state["issued_sids"], state["lookups"]))
        self.assertEqual(200, self.lookup().status)


if __name__ == "__main__":
    unittest.main()
