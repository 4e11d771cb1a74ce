"""The message server over real sockets, with a plain Python client: the
handshake as recorded, frames on the wire byte for byte, split and
repeated writes, and the admin's close and refuse."""

import base64
import json
import socket
import threading
import time
import unittest

from tests import support

# Limits for waiting on something that happens on the server's threads;
# reaching one is a failure, never a measurement.
WAIT_SECONDS = 10


def b64(data):
    return base64.b64encode(data).decode("ascii")


class PushTestCase(support.ServerTestCase):
    def connect(self, handshake=None):
        """A client connection; with a handshake, sent and seen arrive."""
        known = len(self.sessions())
        sock = socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS)
        self.addCleanup(sock.close)
        if handshake is not None:
            sock.sendall(handshake)
            self.wait_for(lambda: len(self.sessions()) > known and self.sessions()[-1]["handshake"]
                          == handshake.decode("latin-1"), "the handshake to arrive")
        return sock

    def sessions(self):
        return self.admin_ok("/admin/push/sessions")["sessions"]

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited in vain for " + what)
            time.sleep(0.02)

    def lookup_sid(self):
        return json.loads(self.call("/api.php?qt=user").body)["sid"]

    def send(self, fields):
        return self.admin_ok("/admin/push/send", fields)

    @staticmethod
    def read_exactly(sock, count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        return data


class HandshakeTest(PushTestCase):
    def test_handshakes_are_recorded_exactly(self):
        issued = self.lookup_sid()
        cases = [
            # name, bytes sent, sid recorded, issued by a lookup, valid
            ("issued sid", b"Get /%s\r\n" % issued.encode(), issued, True, True),
            ("invented sid", b"Get /made-up\r\n", "made-up", False, True),
            ("empty sid", b"Get /\r\n", "", False, True),
            ("capital GET", b"GET /%s\r\n" % issued.encode(), None, False, False),
            ("bare line feed", b"Get /%s\n\r\n" % issued.encode(), issued + "\n", False, True),
        ]
        for name, sent, sid, was_issued, valid in cases:
            with self.subTest(name):
                self.connect(sent)
                session = self.sessions()[-1]
                self.assertEqual((sid, was_issued, valid, True, True),
                                 (session["sid"], session["sid_issued"], session["handshake_valid"],
                                  session["handshake_complete"], session["connected"]))
                self.assertEqual(sent, base64.b64decode(session["handshake_b64"]))

    def test_handshake_in_pieces_and_bytes_after_it(self):
        sock = self.connect()
        sock.sendall(b"Get /ab")
        self.wait_for(lambda: self.sessions() and self.sessions()[-1]["handshake"] == "Get /ab",
                      "the first piece")
        self.assertFalse(self.sessions()[-1]["handshake_complete"])
        sock.sendall(b"c\r\nextra")
        self.wait_for(lambda: self.sessions()[-1]["received_after_handshake"] == 5, "the extra bytes")
        session = self.sessions()[-1]
        self.assertEqual(("abc", "Get /abc\r\n", "extra"),
                         (session["sid"], session["handshake"],
                          base64.b64decode(session["received_after_handshake_b64"]).decode()))

    def test_client_closing_ends_its_session(self):
        sock = self.connect(b"Get /x\r\n")
        sock.close()
        self.wait_for(lambda: not self.sessions()[-1]["connected"], "the session to end")
        self.assertEqual("client", self.sessions()[-1]["closed_by"])


class FrameTest(PushTestCase):
    def test_frames_on_the_wire_byte_for_byte(self):
        sock = self.connect(b"Get /s\r\n")
        cases = [
            # name, frames, bytes on the wire
            ("id little-endian, payload after it", [{"id": 0x01020304, "payload_b64": b64(b"hi")}],
             b"\x00\x06\x04\x03\x02\x01hi"),
            ("lead byte, no payload", [{"id": 7, "lead": 0xAB}], b"\xab\x04\x07\x00\x00\x00"),
            ("largest id", [{"id": 2 ** 32 - 1}], b"\x00\x04\xff\xff\xff\xff"),
            ("length byte overridden", [{"id": 1, "length_byte": 3}], b"\x00\x03\x01\x00\x00\x00"),
            ("largest true frame", [{"id": 9, "payload_b64": b64(b"p" * 251)}],
             b"\x00\xff\x09\x00\x00\x00" + b"p" * 251),
            ("two frames back to back", [{"id": 1}, {"id": 2, "payload_b64": b64(b"\0")}],
             b"\x00\x04\x01\x00\x00\x00\x00\x05\x02\x00\x00\x00\x00"),
        ]
        for name, frames, wire in cases:
            with self.subTest(name):
                result = self.send({"frames": frames})
                self.assertEqual(wire, self.read_exactly(sock, len(wire)))
                self.assertEqual((len(wire), [len(wire)]), (result["written"],
                                                            [w["bytes"] for w in result["writes"]]))
        raw = b"\x01\x02\x03"
        self.send({"raw_b64": b64(raw)})
        self.assertEqual(raw, self.read_exactly(sock, 3))

    def test_split_writes_arrive_on_their_own(self):
        sock = self.connect(b"Get /s\r\n")
        frame = b"\x00\x06\x05\x00\x00\x00ab"
        # A reader held up for longer than the gap finds both writes waiting
        # and cannot tell them apart; that round proves nothing either way,
        # so it is tried again. A server that joins them fails every round.
        for _ in range(5):
            results = []
            sender = threading.Thread(target=lambda: results.append(self.send(
                {"frames": [{"id": 5, "payload_b64": b64(b"ab")}], "split": [3], "write_gap_ms": 300})))
            sender.start()
            first = sock.recv(100)
            rest = self.read_exactly(sock, len(frame) - len(first))
            sender.join()
            self.assertEqual(frame, first + rest)
            writes = results[0]["writes"]
            self.assertEqual([3, 5], [w["bytes"] for w in writes])
            self.assertGreaterEqual(writes[1]["at"] - writes[0]["at"], 0.29, "the gap comes between the writes")
            if first == frame[:3]:
                break
        self.assertEqual(frame[:3], first, "the first write arrives alone")

    def test_repeat_sends_the_list_again_and_again(self):
        sock = self.connect(b"Get /s\r\n")
        frames = [{"id": 1}, {"id": 2}]
        wire = b"\x00\x04\x01\x00\x00\x00\x00\x04\x02\x00\x00\x00"
        result = self.send({"frames": frames, "repeat": 50})
        self.assertEqual(wire * 50, self.read_exactly(sock, len(wire) * 50))
        self.assertEqual((len(wire) * 50, 50), (result["written"], len(result["writes"])))
        paced = self.send({"frames": frames, "repeat": 3, "interval_us": 100000, "split": [6]})
        self.assertEqual(wire * 3, self.read_exactly(sock, len(wire) * 3))
        times = [w["at"] for w in paced["writes"][::2]]
        self.assertEqual([6] * 6, [w["bytes"] for w in paced["writes"]])
        self.assertGreaterEqual(times[2] - times[0], 0.19, "rounds start an interval apart")

    def test_send_goes_to_the_latest_session_or_the_named_one(self):
        first = self.connect(b"Get /one\r\n")
        second = self.connect(b"Get /two\r\n")
        self.assertEqual("two", self.send({"frames": [{"id": 2}]})["sid"])
        self.assertEqual(b"\x00\x04\x02\x00\x00\x00", self.read_exactly(second, 6))
        self.send({"sid": "one", "frames": [{"id": 1}]})
        self.assertEqual(b"\x00\x04\x01\x00\x00\x00", self.read_exactly(first, 6))

    def test_bad_sends_are_refused_before_any_byte(self):
        sock = self.connect(b"Get /s\r\n")
        cases = [
            ("neither frames nor raw", {}, 400),
            ("both", {"frames": [{"id": 1}], "raw_b64": "AA=="}, 400),
            ("empty frame list", {"frames": []}, 400),
            ("frame without id", {"frames": [{"lead": 1}]}, 400),
            ("id beyond 32 bits", {"frames": [{"id": 2 ** 32}]}, 400),
            ("lead beyond a byte", {"frames": [{"id": 1, "lead": 256}]}, 400),
            ("payload too long for L", {"frames": [{"id": 1, "payload_b64": b64(b"p" * 252)}]}, 400),
            ("payload not Base64", {"frames": [{"id": 1, "payload_b64": "!"}]}, 400),
            ("split at the end", {"raw_b64": b64(b"abc"), "split": [3]}, 400),
            ("split not rising", {"raw_b64": b64(b"abcd"), "split": [2, 1]}, 400),
            ("unknown field", {"raw_b64": b64(b"a"), "delay": 1}, 400),
            ("no session with that sid", {"sid": "nobody", "raw_b64": b64(b"a")}, 409),
        ]
        for name, fields, status in cases:
            with self.subTest(name):
                answer_status, data = self.admin("/admin/push/send", fields)
                self.assertEqual(status, answer_status, data)
                self.assertIn("error", data)
        sock.settimeout(0.2)
        with self.assertRaises(socket.timeout, msg="nothing was written"):
            sock.recv(1)


class CloseAndRefuseTest(PushTestCase):
    def test_close_ends_the_connection_with_a_fin(self):
        first = self.connect(b"Get /one\r\n")
        second = self.connect(b"Get /two\r\n")
        self.assertEqual(1, len(self.admin_ok("/admin/push/close", {"sid": "one"})["closed"]))
        self.assertEqual(b"", first.recv(10))
        self.assertEqual([False, True], [s["connected"] for s in self.sessions()])
        self.assertEqual("admin", self.sessions()[0]["closed_by"])
        self.assertEqual(409, self.admin("/admin/push/send", {"sid": "one", "raw_b64": "AA=="})[0])
        self.admin_ok("/admin/push/close", {"all": True})
        self.assertEqual(b"", second.recv(10))
        self.assertEqual(409, self.admin("/admin/push/close", {})[0], "nothing left to close")

    def test_refuse_closes_the_port_until_told_otherwise(self):
        kept = self.connect(b"Get /kept\r\n")
        self.admin_ok("/admin/push/refuse", {"refuse": True})
        self.assertFalse(self.admin_ok("/admin/push/sessions")["listening"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS).close()
        self.send({"sid": "kept", "frames": [{"id": 3}]})
        self.assertEqual(b"\x00\x04\x03\x00\x00\x00", self.read_exactly(kept, 6),
                         "sessions already open keep working")
        self.admin_ok("/admin/push/refuse", {"refuse": False})
        self.connect(b"Get /again\r\n")
        self.assertEqual("again", self.sessions()[-1]["sid"])

    def test_refuse_for_a_while_listens_again_by_itself(self):
        answer = self.admin_ok("/admin/push/refuse", {"refuse": True, "for_ms": 300})
        self.assertEqual(300, answer["for_ms"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.server.push_port), timeout=WAIT_SECONDS).close()
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.admin_ok("/admin/push/sessions")["listening"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.connect(b"Get /later\r\n")
        self.assertEqual("later", self.sessions()[-1]["sid"])
        # A plain refusal, or a reset, ends a timed one's clock.
        self.admin_ok("/admin/push/refuse", {"refuse": True, "for_ms": 200})
        self.admin_ok("/admin/push/refuse", {"refuse": True})
        time.sleep(0.4)
        self.assertFalse(self.admin_ok("/admin/push/sessions")["listening"])
        self.admin_ok("/admin/push/refuse", {"refuse": False})

    def test_reset_closes_sessions_and_listens_again(self):
        sock = self.connect(b"Get /s\r\n")
        self.admin_ok("/admin/push/refuse", {"refuse": True})
        self.admin_ok("/admin/reset", {})
        self.assertEqual(b"", sock.recv(10))
        listed = self.admin_ok("/admin/push/sessions")
        self.assertEqual({"listening": True, "sessions": []},
                         {k: listed[k] for k in ("listening", "sessions")})
        self.connect(b"Get /new\r\n")

    def test_bad_close_and_refuse_requests(self):
        for path, payload in [("/admin/push/close", {"all": "yes"}),
                              ("/admin/push/close", {"all": True, "sid": "x"}),
                              ("/admin/push/refuse", {}),
                              ("/admin/push/refuse", {"refuse": 1}),
                              ("/admin/push/refuse", {"refuse": False, "for_ms": 10}),
                              ("/admin/push/refuse", {"refuse": True, "for_ms": 0}),
                              ("/admin/push/refuse", {"refuse": True, "for_ms": "1"})]:
            with self.subTest(path=path, payload=payload):
                self.assertEqual(400, self.admin(path, payload)[0])


if __name__ == "__main__":
    unittest.main()
