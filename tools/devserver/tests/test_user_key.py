"""The user-key service over real sockets: the two form POSTs the client
sends (stamp, then key), the checks of the key request, the keys kept per
user, the admin routes, faults on form requests, and the key kept out of
the request log and the log lines."""

import base64
import hashlib
import json
import re
import unittest

from tests import support

FORM_HEADERS = ("Content-Type: application/x-www-form-urlencoded",
                "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; "
                ".NET CLR 2.0.50727; Nimbrel)")


def form_value(text):
    """The client's form escape: UTF-8, ASCII letters and digits as they
    are, a blank as "+", every other byte %XX in upper case."""
    out = []
    for byte in text.encode("utf-8"):
        if bytes([byte]).isalnum():
            out.append(chr(byte))
        elif byte == 0x20:
            out.append("+")
        else:
            out.append("%%%02X" % byte)
    return "".join(out).encode("ascii")


def key_sign(stamp, token):
    """md5 of (stamp + token + stamp) without its last character, over the
    Windows-1252 bytes of that text; token is the unescaped text."""
    signed = stamp.decode("ascii") + token + stamp.decode("ascii")
    return hashlib.md5(signed[:-1].encode("cp1252")).hexdigest().encode("ascii")


def key_body(stamp, token, signature=None):
    signature = key_sign(stamp, token) if signature is None else signature
    return b"a=thirdkey&m=get&qt=%s&sign=%s&stamp=%s" % (form_value(token), signature, stamp)


class KeyTestCase(support.ServerTestCase):
    def setUp(self):
        super().setUp()
        self.stamp_value = self.form_stamp()

    def post_form(self, body, secure=True, headers=FORM_HEADERS, target="/api.php"):
        return self.call(target, "POST", body, headers, secure=secure)

    def form_stamp(self):
        answer = self.post_form(b"a=common&m=stamp")
        self.assertEqual("1", answer.header("API-RESULT"), answer.raw[:300])
        return json.loads(answer.body)["stamp"].encode("ascii")

    def key_request(self, token="user", stamp=None, signature=None, secure=True):
        stamp = self.stamp_value if stamp is None else stamp
        return self.post_form(key_body(stamp, token, signature), secure=secure)

    def assert_key(self, answer, stamp=None):
        """The key bytes of a verified key answer."""
        stamp = self.stamp_value if stamp is None else stamp
        self.assertEqual((200, "1"), (answer.status, answer.header("API-RESULT")), answer.raw[:300])
        match = re.fullmatch(rb'\{"key":"([A-Za-z0-9+/=]*)"\}', answer.body)
        self.assertIsNotNone(match, answer.body)
        self.assertEqual(hashlib.md5(stamp + answer.body + stamp[:-1]).hexdigest(),
                         answer.header("API-VERIFY"))
        return base64.b64decode(match.group(1), validate=True)

    def user_keys(self):
        return self.admin_ok("/admin/state")["user_keys"]

    def entries(self):
        return self.admin_ok("/admin/log")["entries"]


class FormStampTest(KeyTestCase):
    def test_form_stamp_answer_is_the_current_stamp_with_a_bare_body_digest(self):
        for secure in (False, True):
            with self.subTest(secure=secure):
                answer = self.post_form(b"a=common&m=stamp", secure=secure)
                self.assertEqual(b'{"stamp":"%s"}' % self.stamp(), answer.body)
                self.assertEqual(("1", hashlib.md5(answer.body).hexdigest()),
                                 (answer.header("API-RESULT"), answer.header("API-VERIFY")))
        entry = [e for e in self.entries() if e["method"] == "POST"][-1]
        self.assertEqual(("", {"a": "common", "m": "stamp"}, True),
                         (entry["query"], entry["parsed"]["params"], entry["parsed"]["form"]))

    def test_only_a_form_post_without_a_query_is_read_from_its_body(self):
        form = "Content-Type: application/x-www-form-urlencoded"
        cases = [
            # name, method, target, headers, expected API-RESULT
            ("form type with a charset", "POST", "/api.php",
             ("Content-Type: application/x-www-form-urlencoded; charset=UTF-8",), "1"),
            ("form type in other case", "POST", "/api.php",
             ("Content-Type: Application/X-WWW-Form-Urlencoded",), "1"),
            ("no content type", "POST", "/api.php", (), "4"),
            ("other content type", "POST", "/api.php", ("Content-Type: text/plain",), "4"),
            ("a GET with a body", "GET", "/api.php", (form,), "4"),
            ("a query wins over the body", "POST", "/api.php?a=common&m=nothing", (form,), "4"),
        ]
        for name, method, target, headers, expected in cases:
            with self.subTest(name):
                answer = self.call(target, method, b"a=common&m=stamp", headers, secure=True)
                self.assertEqual(expected, answer.header("API-RESULT"), answer.body)

    def test_upload_body_is_never_read_as_a_form(self):
        data = key_body(self.stamp_value, "user")
        answer = self.upload(self.stamp_value, data, secure=True, headers=FORM_HEADERS)
        self.assertEqual(("1", b'{"version":"1"}'), (answer.header("API-RESULT"), answer.body))
        units = self.admin_ok("/admin/units?user=user&app=app")["units"]
        self.assertEqual([data], [base64.b64decode(u["data_b64"]) for u in units])
        parsed = self.entries()[-1]["parsed"]
        self.assertEqual(("increment", "dataUpload", False), (parsed["a"], parsed["m"], parsed["form"]))
        self.assertEqual(0, self.user_keys())


class KeyExchangeTest(KeyTestCase):
    def test_first_request_makes_a_key_that_later_requests_get_again(self):
        key = self.assert_key(self.key_request())
        self.assertRegex(key, rb"\A[0-9a-f]{32}\Z")
        rotated = self.admin_ok("/admin/stamp", {"action": "rotate"})["current"].encode()
        self.assertEqual(key, self.assert_key(self.key_request(stamp=rotated), rotated))
        self.assertEqual(key, self.assert_key(self.key_request(secure=False)))
        other = self.assert_key(self.key_request("other"))
        self.assertNotEqual(key, other)
        shown = self.admin_ok("/admin/keys?user=user")
        self.assertEqual((key.decode(), base64.b64encode(key).decode()),
                         (shown["key_text"], shown["key_b64"]))
        self.assertEqual(2, self.user_keys())

    def test_user_is_the_form_decoded_token(self):
        cases = [
            # name, unescaped token the client signs, its user's bytes escaped
            ("plus kept as a plus", "a+b+c", "a%2Bb%2Bc"),
            ("blank", "a b c", "a%20b%20c"),
            ("full stop", "a.b", "a.b"),
            ("e acute", "caf\u00e9", "caf%C3%A9"),
            ("euro sign", "\u20ac5", "%E2%82%AC5"),
        ]
        for name, token, user in cases:
            with self.subTest(name):
                key = self.assert_key(self.key_request(token))
                shown = self.admin_ok("/admin/keys?user=" + user)
                self.assertEqual(base64.b64encode(key).decode(), shown["key_b64"])
                parsed = self.entries()[-1]["parsed"]
                self.assertEqual(token.encode("utf-8").decode("latin-1"), parsed["user"])
        self.assertEqual(len(cases), self.user_keys(), "every spelling is a user of its own")

    def test_plus_on_the_wire_is_the_escaped_plus(self):
        self.key_request("a+b+c")
        entry = self.entries()[-1]
        self.assertEqual(key_body(self.stamp_value, "a+b+c"), base64.b64decode(entry["body_b64"]))
        self.assertIn(b"&qt=a%2Bb%2Bc&", base64.b64decode(entry["body_b64"]))
        self.assertEqual("a+b+c", entry["parsed"]["params"]["qt"])


class CheckTest(KeyTestCase):
    def test_bad_parameters_get_4_and_make_no_key(self):
        stamp = self.stamp_value
        signature = key_sign(stamp, "user")
        head = b"a=thirdkey&m=get"
        cases = [
            ("qt missing", head + b"&sign=%s&stamp=%s" % (signature, stamp)),
            ("sign missing", head + b"&qt=user&stamp=%s" % stamp),
            ("stamp missing", head + b"&qt=user&sign=%s" % signature),
            ("qt repeated", key_body(stamp, "user") + b"&qt=user"),
            ("sign repeated", key_body(stamp, "user") + b"&sign=" + signature),
            ("stamp repeated", key_body(stamp, "user") + b"&stamp=" + stamp),
            ("a repeated", b"a=thirdkey&" + key_body(stamp, "user")),
            ("qt empty", key_body(stamp, "")),
            ("missing parameter before an unknown stamp", head + b"&qt=user&stamp=Never"),
        ]
        for name, body in cases:
            with self.subTest(name):
                answer = self.post_form(body)
                self.assertEqual((200, "4", None), (answer.status, answer.header("API-RESULT"),
                                                    answer.header("API-VERIFY")), answer.body)
        not_a_form = [
            ("as a query", "/api.php?" + key_body(stamp, "user").decode(), "GET"),
            ("as a query of a POST", "/api.php?" + key_body(stamp, "user").decode(), "POST"),
        ]
        for name, target, method in not_a_form:
            with self.subTest(name):
                answer = self.call(target, method, secure=True)
                self.assertEqual("4", answer.header("API-RESULT"), answer.body)
        self.assertEqual(0, self.user_keys())

    def test_stamp_then_signature(self):
        stamp = self.stamp_value
        cases = [
            # name, token, stamp, sign, expected API-RESULT
            ("unknown stamp", "user", b"NeverIssued", None, "1002"),
            ("unknown stamp and bad sign", "user", b"NeverIssued", b"0" * 32, "1002"),
            ("signed over UTF-8", "caf\u00e9", stamp,
             hashlib.md5((stamp + "caf\u00e9".encode() + stamp)[:-1]).hexdigest().encode(), "3"),
            ("signed over the escaped token", "a+b", stamp,
             hashlib.md5((stamp + b"a%2Bb" + stamp)[:-1]).hexdigest().encode(), "3"),
            ("plus signed as a blank", "a+b", stamp, key_sign(stamp, "a b"), "3"),
            ("last byte kept", "user", stamp,
             hashlib.md5(stamp + b"user" + stamp).hexdigest().encode(), "3"),
            ("upper-case sign", "user", stamp, key_sign(stamp, "user").upper(), "3"),
        ]
        for name, token, used_stamp, signature, expected in cases:
            with self.subTest(name):
                answer = self.key_request(token, used_stamp, signature)
                self.assertEqual(expected, answer.header("API-RESULT"), answer.body)
                self.assertIsNone(answer.header("API-VERIFY"))
                parsed = self.entries()[-1]["parsed"]
                self.assertNotIn("key_issued", parsed)
                if expected == "1002":
                    self.assertEqual(b'{"stamp":"%s"}' % stamp, answer.body)
                else:
                    self.assertEqual(key_sign(stamp, token).decode(), parsed["expected_sign"])
        self.assertEqual(0, self.user_keys())

    def test_expired_stamp_gets_1002_with_the_fresh_one(self):
        fresh = self.admin_ok("/admin/stamp", {"action": "expire"})["current"].encode()
        answer = self.key_request()
        self.assertEqual(("1002", b'{"stamp":"%s"}' % fresh), (answer.header("API-RESULT"), answer.body))
        self.assert_key(self.key_request(stamp=fresh), fresh)


class AdminKeyTest(KeyTestCase):
    def test_set_key_is_served_as_given(self):
        cases = [
            ("zero byte inside and Base64 signs", {"key_b64": base64.b64encode(b"\xfb\xff\0ab").decode()},
             b"\xfb\xff\0ab"),
            ("text replaces it", {"key_text": "secret\u00e9"}, b"secret\xe9"),
            ("empty key", {"key_text": ""}, b""),
        ]
        for name, payload, key in cases:
            with self.subTest(name):
                self.admin_ok("/admin/keys", dict(payload, user="user"))
                self.assertEqual(key, self.assert_key(self.key_request()))
                shown = self.admin_ok("/admin/keys?user=user")
                self.assertEqual((key.decode("latin-1"), base64.b64encode(key).decode()),
                                 (shown["key_text"], shown["key_b64"]))
        self.assertEqual(1, self.user_keys())

    def test_admin_refuses_bad_input(self):
        cases = [
            ("no key stored", "/admin/keys?user=nobody", None, 404),
            ("no user given", "/admin/keys", None, 400),
            ("key missing", "/admin/keys", {"user": "u"}, 400),
            ("both forms", "/admin/keys", {"user": "u", "key_text": "a", "key_b64": "YQ=="}, 400),
            ("not Base64", "/admin/keys", {"user": "u", "key_b64": "!"}, 400),
            ("text beyond Latin-1", "/admin/keys", {"user": "u", "key_text": "\u20ac"}, 400),
            ("text not text", "/admin/keys", {"user": "u", "key_text": 5}, 400),
        ]
        for name, path, payload, status in cases:
            with self.subTest(name):
                code, data = self.admin(path, payload)
                self.assertEqual(status, code, data)
                self.assertIn("error", data)
        self.assertEqual(0, self.user_keys())

    def test_reset_forgets_keys(self):
        self.admin_ok("/admin/keys", {"user": "user", "key_text": "kept until reset"})
        self.admin_ok("/admin/reset", {})
        self.assertEqual(0, self.user_keys())
        self.assertEqual(404, self.admin("/admin/keys?user=user")[0])
        stamp = self.form_stamp()
        self.assertRegex(self.assert_key(self.key_request(stamp=stamp), stamp), rb"\A[0-9a-f]{32}\Z")


class KeyFaultTest(KeyTestCase):
    def test_faults_match_form_requests(self):
        good_body = self.key_request().body
        digest = hashlib.md5(self.stamp_value + good_body + self.stamp_value[:-1]).hexdigest()
        cases = [
            # name, fault, check(answer)
            ("result as text", {"result": "01"},
             lambda a: (a.header("API-RESULT"), a.header("API-VERIFY"), a.body) == ("01", None, b"")),
            ("result 1002", {"result": 1002},
             lambda a: a.body == b'{"stamp":"%s"}' % self.stamp_value),
            ("scripted body digested over the form's stamp", {"result": 1, "body_text": "not JSON"},
             lambda a: a.body == b"not JSON" and a.header("API-VERIFY") ==
             hashlib.md5(self.stamp_value + b"not JSON" + self.stamp_value[:-1]).hexdigest()),
            ("wrong digest", {"verify": "wrong"},
             lambda a: a.body == good_body and a.header("API-VERIFY") not in (None, digest)),
            ("missing digest", {"verify": "missing"},
             lambda a: a.body == good_body and a.header("API-VERIFY") is None),
            ("http status", {"status": 500}, lambda a: a.status == 500),
        ]
        for name, fields, check in cases:
            with self.subTest(name):
                fault = self.admin_ok("/admin/faults", dict(fields, match={"a": "thirdkey"}))["ids"][0]
                self.assertEqual(b'{"stamp":"%s"}' % self.stamp_value,
                                 self.post_form(b"a=common&m=stamp").body, "the stamp is not matched")
                answer = self.key_request()
                self.assertTrue(check(answer), answer.raw[:400])
                self.assertEqual(fault, self.entries()[-1]["response"]["fault"])
                self.assertEqual(good_body, self.key_request().body, "the fault is used up")

    def test_fault_on_the_form_stamp(self):
        self.admin_ok("/admin/faults", {"match": {"a": "common", "m": "stamp", "method": "POST"},
                                        "verify": "wrong"})
        answer = self.post_form(b"a=common&m=stamp")
        self.assertEqual(b'{"stamp":"%s"}' % self.stamp_value, answer.body)
        self.assertNotIn(answer.header("API-VERIFY"), (None, hashlib.md5(answer.body).hexdigest()))


class KeyLogTest(KeyTestCase):
    def test_log_shows_the_form_request_and_never_the_key(self):
        lines = support.capture_log_lines(self)
        self.admin_ok("/admin/log/clear", {})
        body = key_body(self.stamp_value, "user")
        key = self.assert_key(self.post_form(body))
        self.assert_key(self.key_request())
        self.key_request(signature=b"0" * 32)
        made, again, refused = self.entries()
        self.assertEqual(("", base64.b64encode(body).decode()), (made["query"], made["body_b64"]))
        self.assertEqual({"a": "thirdkey", "m": "get", "qt": "user",
                          "sign": key_sign(self.stamp_value, "user").decode(),
                          "stamp": self.stamp_value.decode()}, made["parsed"]["params"])
        self.assertEqual(("user_key", "user", True, True, True),
                         tuple(made["parsed"][k] for k in ("kind", "user", "form", "key_issued",
                                                           "key_made")))
        self.assertEqual((True, False), (again["parsed"]["key_issued"], again["parsed"]["key_made"]))
        self.assertEqual(("user_key", key_sign(self.stamp_value, "user").decode()),
                         (refused["parsed"]["kind"], refused["parsed"]["expected_sign"]))
        self.assertEqual(3, len([line for line in lines if " /api.php " in line]), lines)
        written = json.dumps(self.admin_ok("/admin/log")) + "\n".join(lines)
        for secret in (key.decode(), base64.b64encode(key).decode()):
            self.assertNotIn(secret, written)
        self.assertEqual(base64.b64encode(key).decode(), self.admin_ok("/admin/keys?user=user")["key_b64"])


if __name__ == "__main__":
    unittest.main()
