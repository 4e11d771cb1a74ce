"""Fault descriptions: what is refused when added, which requests take a
fault, and how a fault bends an answer before it is rendered."""

import unittest

from tests import support  # noqa: F401
from corvel_devserver.faults import AnswerChange, Fault, FaultError, FaultPlan, ScriptedResult
from corvel_devserver.reply import Cut, DropMode, LengthHeader, Reply, VerifyMode

STAMP_REQUEST = {"a": "common", "m": "stamp", "path": "/api.php", "scheme": "https", "method": "GET"}
DOWNLOAD = {"a": "increment", "m": "dataGet", "path": "/api.php", "scheme": "http", "method": "GET"}


class ValidationTest(unittest.TestCase):
    # fields, words the message must contain
    BAD = [
        ("not an object", [], "JSON object"),
        ("unknown field", {"stauts": 500}, "unknown fault field"),
        ("unknown match key", {"match": {"q": "x"}}, "match"),
        ("match value not text", {"match": {"m": 1}}, "match"),
        ("count zero", {"count": 0}, "count"),
        ("count text", {"count": "2"}, "count"),
        ("status out of range", {"status": 42}, "status"),
        ("result a list", {"result": [1]}, "result"),
        ("result with a line break", {"result": "1\r\nX: y"}, "line breaks"),
        ("result beyond Latin-1", {"result": "\u20ac"}, "Latin-1"),
        ("header beyond Latin-1", {"headers": [["X", "\u20ac"]]}, "Latin-1"),
        ("two bodies", {"body_text": "a", "body_size": 3}, "at most one"),
        ("bad Base64", {"body_b64": "not base64!"}, "Base64"),
        ("fill without size", {"body_fill": "x"}, "body_fill"),
        ("verify mode", {"verify": "sideways"}, "verify"),
        ("content length text", {"content_length": "many"}, "content_length"),
        ("negative drop", {"drop_after": -1}, "drop_after"),
        ("drop mode", {"drop_after": 1, "drop_mode": "explode"}, "drop_mode"),
        ("delay too long", {"delay_ms": 10 ** 9}, "delay_ms"),
        ("trickle too slow", {"trickle_ms": 10 ** 9}, "trickle_ms"),
        ("trickle text", {"trickle_ms": "1"}, "trickle_ms"),
        ("header with line break", {"headers": [["X", "a\r\nb"]]}, "headers"),
        ("header not a pair", {"headers": [["X"]]}, "headers"),
        ("process not a bool", {"process": "yes"}, "process"),
    ]

    def test_bad_descriptions_are_refused_with_a_reason(self):
        for name, fields, words in self.BAD:
            with self.subTest(name):
                with self.assertRaises(FaultError) as caught:
                    Fault(1, fields)
                self.assertIn(words, str(caught.exception))

    def test_match_values_no_request_can_have_are_refused_with_the_allowed_ones(self):
        actions = [("common", "stamp"), ("increment", "dataGet"), ("increment", "dataUpload")]
        cases = [
            # name, match, field named, allowed values (None: not a fixed set)
            ("a scheme the server does not speak", {"scheme": "ftp"}, "match.scheme", ["http", "https"]),
            ("a scheme in capitals", {"scheme": "HTTPS"}, "match.scheme", ["http", "https"]),
            ("a misspelt method", {"method": "gett"}, "match.method",
             ["GET", "POST", "PUT", "DELETE"]),
            ("a method in small letters", {"method": "post"}, "match.method",
             ["GET", "POST", "PUT", "DELETE"]),
            ("a path without its slash", {"path": "api.php"}, "match.path", None),
            ("a path with a query", {"path": "/api.php?a=common"}, "match.path", None),
            ("the admin endpoint", {"path": "/admin/faults"}, "match.path", None),
            ("the console", {"path": "/console"}, "match.path", None),
            ("an unknown a", {"a": "incremnt"}, "match.a", ["common", "increment"]),
            ("an unknown m", {"m": "dataget"}, "match.m", ["dataGet", "dataUpload", "stamp"]),
            ("an m of another a", {"a": "common", "m": "dataGet"}, "match.m", ["stamp"]),
        ]
        for name, match, field, allowed in cases:
            with self.subTest(name):
                with self.assertRaises(FaultError) as caught:
                    Fault(1, {"match": match, "status": 500}, actions)
                self.assertEqual(field, caught.exception.field)
                if allowed is not None:
                    self.assertEqual(allowed, caught.exception.allowed)
                    self.assertIn(", ".join(allowed), str(caught.exception))
        for match in ({"scheme": "https", "method": "POST", "a": "increment", "m": "dataUpload",
                       "path": "/api.php"}, {"path": "/no/such/path"}, {"path": "/administrator"},
                      {"m": "stamp"}):
            with self.subTest(accepted=match):
                Fault(1, {"match": match}, actions)
        with self.assertRaises(FaultError):
            Fault(1, {"persistent": "no"})

    def test_unknown_fields_are_named_in_one_sorted_list(self):
        with self.assertRaises(FaultError) as caught:
            Fault(1, {"zeta": 1, "stauts": 500, "status": 500})
        self.assertEqual("unknown fault field(s): stauts, zeta", str(caught.exception))

    def test_fields_become_the_change_they_describe(self):
        cases = [
            # name, fields, the change
            ("nothing", {}, AnswerChange()),
            ("every kind of field",
             {"match": {"m": "dataGet"}, "count": 2, "persistent": False, "process": True,
              "result": 1002, "status": 500, "body_size": 5, "body_fill": "ab", "verify": "upper",
              "content_length": 9, "drop_after": 3, "drop_mode": "reset", "delay_ms": 7,
              "headers": [["X-A", "1"], ["X-B", ""]]},
             AnswerChange(result=ScriptedResult(1002), status=500, process=True, body=b"ababa",
                          verify=VerifyMode.UPPER, content_length=9, cut=Cut(3, DropMode.RESET),
                          delay_ms=7, headers=(("X-A", "1"), ("X-B", "")))),
            ("null result: no header, which is a result of its own", {"result": None},
             AnswerChange(result=ScriptedResult(None), process=False)),
            ("verbatim result", {"result": "01", "process": True},
             AnswerChange(result=ScriptedResult("01"))),
            ("text body", {"body_text": "\u00e9"}, AnswerChange(body=b"\xc3\xa9")),
            ("bytes body", {"body_b64": "AP8="}, AnswerChange(body=b"\0\xff")),
            ("no length", {"content_length": "missing"},
             AnswerChange(content_length=LengthHeader.MISSING)),
            ("cut closes by default", {"drop_after": 0}, AnswerChange(cut=Cut(0, DropMode.CLOSE))),
            ("trickle", {"trickle_ms": 20}, AnswerChange(trickle_ms=20)),
            ("drop mode alone cuts nothing", {"drop_mode": "reset"}, AnswerChange()),
            ("every verify text", {"verify": "missing"}, AnswerChange(verify=VerifyMode.MISSING)),
        ]
        for name, fields, change in cases:
            with self.subTest(name):
                fault = Fault(4, fields)
                self.assertEqual(change, fault.change)
                self.assertEqual({"id": 4, "fields": fields, "remaining": 2 if "count" in fields else 1,
                                  "used": 0}, fault.describe(), "described as added")

    def test_scripted_result_or_status_skips_processing_unless_asked(self):
        cases = [
            ("nothing scripted", {}, True),
            ("result", {"result": 2}, False),
            ("status", {"status": 500}, False),
            ("result, processed anyway", {"result": 2, "process": True}, True),
            ("transport only", {"drop_after": 3, "verify": "wrong"}, True),
        ]
        for name, fields, process in cases:
            with self.subTest(name):
                self.assertEqual(process, Fault(1, fields).process)


class PlanTest(unittest.TestCase):
    def test_first_matching_fault_is_taken_and_used_up(self):
        plan = FaultPlan()
        download = plan.add({"match": {"m": "dataGet"}, "count": 2, "status": 500})
        anything = plan.add({"status": 502})
        self.assertEqual(anything, plan.take(STAMP_REQUEST).id)
        self.assertIsNone(plan.take(STAMP_REQUEST))
        self.assertEqual(download, plan.take(DOWNLOAD).id)
        self.assertEqual(download, plan.take(DOWNLOAD).id)
        self.assertIsNone(plan.take(DOWNLOAD))
        self.assertEqual([], plan.pending())

    def test_every_match_key_must_fit(self):
        plan = FaultPlan()
        plan.add({"match": {"m": "stamp", "scheme": "http"}})
        self.assertIsNone(plan.take(STAMP_REQUEST))  # https
        self.assertIsNotNone(plan.take(dict(STAMP_REQUEST, scheme="http")))

    def test_persistent_fault_stays_until_cleared(self):
        plan = FaultPlan()
        plan.add({"match": {"path": "/proxyerr.php"}, "status": 407, "persistent": True})
        request = {"a": None, "m": None, "path": "/proxyerr.php", "scheme": "http", "method": "GET"}
        for _ in range(3):
            self.assertIsNotNone(plan.take(request))
        self.assertEqual(3, plan.pending()[0]["used"])
        self.assertEqual(1, plan.clear())
        self.assertIsNone(plan.take(request))


class ApplyTest(unittest.TestCase):
    def reply(self):
        return Reply(body=b'{"version":"3"}', api_result=1, verify_stamp=b"Stamp9", vt=10)

    def headers(self, reply):
        return dict(reply.header_lines())

    def test_correct_answer_carries_digest_vt_and_length(self):
        headers = self.headers(self.reply())
        self.assertEqual("1", headers["API-RESULT"])
        self.assertEqual(support.verify(b"Stamp9", b'{"version":"3"}'), headers["API-VERIFY"])
        self.assertEqual("370", headers["vt"])
        self.assertEqual("15", headers["Content-Length"])

    def test_faults_bend_the_rendered_headers(self):
        correct = support.verify(b"Stamp9", b'{"version":"3"}')
        cases = [
            ("upper-case digest", {"verify": "upper"}, "API-VERIFY", correct.upper()),
            ("no digest", {"verify": "missing"}, "API-VERIFY", None),
            ("no result header", {"result": None, "process": True}, "API-RESULT", None),
            ("verbatim result", {"result": " 1x", "process": True}, "API-RESULT", " 1x"),
            ("no length", {"content_length": "missing"}, "Content-Length", None),
            ("wrong length", {"content_length": 99}, "Content-Length", "99"),
            ("new body, digest follows it", {"body_text": "{}"}, "API-VERIFY",
             support.verify(b"Stamp9", b"{}")),
            ("extra header", {"headers": [["X-Extra", "1"]]}, "X-Extra", "1"),
        ]
        for name, fields, header, value in cases:
            with self.subTest(name):
                reply = Fault(1, fields).apply(self.reply(), lambda result: b"")
                self.assertEqual(value, self.headers(reply).get(header))

    def test_wrong_digest_is_well_formed_but_wrong(self):
        reply = Fault(1, {"verify": "wrong"}).apply(self.reply(), lambda result: b"")
        digest = self.headers(reply)["API-VERIFY"]
        self.assertRegex(digest, "^[0-9a-f]{32}$")
        self.assertNotEqual(support.verify(b"Stamp9", reply.body), digest)

    def test_unprocessed_request_gets_the_default_body_of_its_result(self):
        reply = Fault(1, {"result": 1002}).apply(Reply(), lambda result: b"body for %d" % result)
        self.assertEqual(b"body for 1002", reply.body)
        self.assertNotIn("API-VERIFY", self.headers(reply))

    def test_sized_body_repeats_the_fill(self):
        reply = Fault(1, {"body_size": 7, "body_fill": "ab"}).apply(self.reply(), lambda r: b"")
        self.assertEqual(b"abababa", reply.body)


if __name__ == "__main__":
    unittest.main()
