"""The command line as a fixture and a developer meet it: ready file, clean
stop on SIGINT and SIGTERM with the ports free again, data kept in a
database file across a restart, one clear line and exit code 2 for start-up
errors, a help text that points on."""

import base64
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

from tests import support
from corvel_devserver import defaults

START_LIMIT_SECONDS = 30


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.directory = support.temporary_directory(self, "devserver-cli-")
        self.ready = os.path.join(self.directory, "ready.json")

    def start(self, *extra):
        process = subprocess.Popen(
            [sys.executable, support.DEVSERVER, "--http-port", "0", "--https-port", "0",
             "--push-port", "0", "--cert-dir", support.test_certs(), "--ready-file", self.ready,
             *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.addCleanup(self.kill, process)
        return process

    def kill(self, process):
        if process.poll() is None:
            process.kill()
        process.communicate()

    def wait_ready(self, process):
        deadline = time.monotonic() + START_LIMIT_SECONDS
        while not os.path.exists(self.ready):
            self.assertIsNone(process.poll(), "the server ended before it was ready")
            self.assertLess(time.monotonic(), deadline, "no ready file")
            time.sleep(0.05)
        with open(self.ready) as f:
            return json.load(f)

    def run_to_end(self, *args):
        result = subprocess.run([sys.executable, support.DEVSERVER, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60,
                                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        return result.returncode, result.stderr.decode()

    def stop(self, process, signal_number=signal.SIGINT):
        """Signals the server; returns its stderr once it has ended."""
        process.send_signal(signal_number)
        _, stderr = process.communicate(timeout=30)
        return stderr

    def test_stops_cleanly_on_sigint_and_sigterm(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                process = self.start()
                ready = self.wait_ready(process)
                self.assertEqual(process.pid, ready["pid"])
                answer = support.exchange_raw(ready["https_port"],
                                              support.request_bytes("/api.php?a=common&m=stamp"), True)
                self.assertEqual(200, answer.status)
                # An open message server session must not hold the stop up.
                push = socket.create_connection(("127.0.0.1", ready["push_port"]), timeout=30)
                self.addCleanup(push.close)
                push.sendall(b"Get /x\r\n")
                stderr = self.stop(process, signal_number)
                self.assertEqual(0, process.returncode, stderr)
                self.assertNotIn(b"Traceback", stderr)
                self.assertIn(b"-> 200 API-RESULT 1", stderr, "one line per request")
                console = "http://127.0.0.1:%d/console/" % ready["http_port"]
                self.assertEqual(console, ready["console"])
                self.assertIn(b"; console on " + console.encode(), stderr, "the start line names it")
                self.assertIn(b" corvel-devserver stopping\n", stderr)
                self.assertFalse(os.path.exists(self.ready), "the ready file goes with the server")
                self.assertEqual(b"", push.recv(10), "the session ends with the server")
                # Every port is free again: a new server takes the same three at once.
                again = self.start("--http-port", str(ready["http_port"]),
                                   "--https-port", str(ready["https_port"]),
                                   "--push-port", str(ready["push_port"]))
                self.assertEqual([ready[p] for p in ("http_port", "https_port", "push_port")],
                                 [self.wait_ready(again)[p] for p in ("http_port", "https_port",
                                                                      "push_port")])
                self.stop(again)
                self.assertEqual(0, again.returncode)

    def test_database_file_keeps_the_data_across_a_restart(self):
        database = os.path.join(self.directory, "data.sqlite")

        def admin(ready, path, payload=None):
            body = b"" if payload is None else json.dumps(payload).encode()
            answer = support.exchange_raw(ready["http_port"], support.request_bytes(
                path, "GET" if payload is None else "POST", body))
            self.assertEqual(200, answer.status, answer.body)
            return json.loads(answer.body)

        def upload(ready, data):
            stamp = admin(ready, "/admin/stamp")["current"].encode()
            query = b"a=increment&m=dataUpload&stamp=%s&sign=%s&qt=user&app=app&src=1" \
                    b"&current_version=&md5=%s&supply=0&vt=1" % (
                        stamp, support.sign(stamp, b"user"), hashlib.md5(data).hexdigest().encode())
            answer = support.exchange_raw(ready["http_port"], support.request_bytes(
                "/api.php?" + query.decode(), "POST", data))
            self.assertEqual("1", answer.header("API-RESULT"), answer.body)
            return json.loads(answer.body)["version"]

        first = self.start("--db", database)
        ready = self.wait_ready(first)
        self.assertEqual("1", upload(ready, b"kept \0 bytes"))
        admin(ready, "/admin/switches", {"user": "user", "app": "app.s", "status": 7})
        admin(ready, "/admin/strings", {"user": "user", "app": "app.t", "value": "text"})
        admin(ready, "/admin/keys", {"user": "user", "key_text": "k1"})
        self.stop(first)
        self.assertEqual(0, first.returncode)

        second = self.start("--db", database)
        ready = self.wait_ready(second)
        units = admin(ready, "/admin/units?user=user&app=app")["units"]
        self.assertEqual([(1, b"kept \0 bytes")],
                         [(u["version"], base64.b64decode(u["data_b64"])) for u in units])
        self.assertEqual([{"app": "app.s", "status": 7}],
                         admin(ready, "/admin/switches?user=user")["switches"])
        self.assertEqual(["text"], [entry["value"] for entry in
                                    admin(ready, "/admin/strings?user=user")["strings"]])
        self.assertEqual("k1", admin(ready, "/admin/keys?user=user")["key_text"])
        self.assertEqual("2", upload(ready, b"next"), "the version count goes on")
        self.stop(second)

    def test_unusable_database_is_one_line_and_exit_code_2(self):
        not_a_database = os.path.join(self.directory, "notes.txt")
        with open(not_a_database, "wb") as out:
            out.write(b"some text that must survive\n")
        cases = [
            ("missing directory", os.path.join(self.directory, "no", "such", "dir", "data.sqlite"),
             "unable to open database file"),
            ("a directory", self.directory, "unable to open database file"),
            ("a file that is no database", not_a_database, "file is not a database"),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                code, stderr = self.run_to_end("--http-port", "0", "--no-https", "--push-port", "0",
                                               "--db", path)
                self.assertEqual(2, code)
                self.assertEqual(
                    ["corvel-devserver: error: cannot open database %s: %s" % (path, reason)],
                    stderr.splitlines())
        with open(not_a_database, "rb") as f:
            self.assertEqual(b"some text that must survive\n", f.read(), "the file is left alone")
        self.assertFalse(os.path.exists(os.path.join(self.directory, "no")))

    def test_taken_port_is_one_line_and_exit_code_2(self):
        purposes = {"http": "plain HTTP (--http-port)", "https": "HTTPS (--https-port)",
                    "push": "the message server (--push-port)"}
        for scheme in ("http", "https", "push"):
            with self.subTest(scheme=scheme):
                with socket.socket() as taken:
                    taken.bind(("127.0.0.1", 0))
                    taken.listen()
                    port = str(taken.getsockname()[1])
                    ports = {"http-port": "0", "https-port": "0", "push-port": "0"}
                    ports[scheme + "-port"] = port
                    options = [text for name, value in ports.items() for text in ("--" + name, value)]
                    code, stderr = self.run_to_end(*options, "--cert-dir", support.test_certs())
                self.assertEqual(2, code)
                self.assertNotIn("Traceback", stderr)
                self.assertEqual(["corvel-devserver: error: cannot listen on 127.0.0.1:%s for %s: "
                                  "address already in use" % (port, purposes[scheme])],
                                 stderr.splitlines()[-1:])
                self.assertEqual(1, len([line for line in stderr.splitlines() if "error" in line]))

    def test_bad_options_exit_with_2(self):
        cases = [
            ("short identity key", ["--identity-key", "short"], "exactly 32 characters"),
            ("identity key not ASCII", ["--identity-key", "\u00e9" * 32], "ASCII"),
            ("cert without key", ["--cert", "x.pem"], "--cert and --key go together"),
            ("port out of range", ["--http-port", "70000"], "from 0 to 65535"),
            ("push port out of range", ["--push-port", "-1"], "--push-port must be from 0 to 65535"),
            ("missing certificate", ["--cert", "/nonexistent.pem", "--key", "/nonexistent.key"],
             "cannot use certificate"),
            ("remote admin on loopback", ["--remote-admin"], "--remote-admin needs a --host"),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                code, stderr = self.run_to_end("--http-port", "0", "--https-port", "0",
                                               "--push-port", "0", *args)
                self.assertEqual(2, code)
                self.assertIn(words, stderr)
                self.assertNotIn("Traceback", stderr)

    def test_ends_with_the_watched_process(self):
        watched = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                   stdin=subprocess.PIPE)
        process = self.start("--exit-with-pid", str(watched.pid))
        self.wait_ready(process)
        watched.stdin.close()
        watched.wait(30)
        _, stderr = process.communicate(timeout=30)
        self.assertEqual(0, process.returncode)
        self.assertIn(b"has ended; stopping", stderr)

    def test_help_names_the_admin_endpoint_and_the_document(self):
        result = subprocess.run([sys.executable, support.DEVSERVER, "--help"], capture_output=True,
                                timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(0, result.returncode)
        for words in (b"under /admin/ on the HTTP port", b"Documentation: docs/devserver.md"):
            self.assertIn(words, result.stdout)

    def test_runs_as_a_package_with_the_wrappers_command_line(self):
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        environment.pop("PYTHONPATH", None)
        elsewhere = self.directory
        runs = [
            ("wrapper", [support.DEVSERVER], None, environment),
            ("module, from its directory", ["-m", "corvel_devserver"], support.DEVSERVER_DIR,
             environment),
            ("module, on the path", ["-m", "corvel_devserver"], elsewhere,
             dict(environment, PYTHONPATH=support.DEVSERVER_DIR)),
        ]
        outputs = {}
        for name, command, directory, env in runs:
            for args in (["--help"], ["--http-port", "70000"]):
                result = subprocess.run([sys.executable, *command, *args], cwd=directory, env=env,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                outputs.setdefault(tuple(args), {})[name] = (result.returncode, result.stdout,
                                                             result.stderr)
        for args, by_run in outputs.items():
            with self.subTest(args=args):
                self.assertIn(b"usage: corvel-devserver", by_run["wrapper"][1] + by_run["wrapper"][2])
                self.assertEqual([by_run["wrapper"]] * 2, [by_run[n] for n, *_ in runs[1:]])

    def test_defaults_are_the_builds_default_settings(self):
        """The DLL's defaults live in CMake; a default server must be
        where a default build looks."""
        with open(os.path.join(support.DEVSERVER_DIR, "..", "..", "cmake", "CorvelSettings.cmake")) as f:
            settings = dict(re.findall(r'set\((CORVEL_[A-Z_]+) "([^"]*)" CACHE', f.read()))
        help_text = subprocess.run([sys.executable, support.DEVSERVER, "--help"], capture_output=True,
                                   timeout=60, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"),
                                   text=True).stdout
        shown = dict(re.findall(r"(CORVEL_API_HTTPS?_PORT) \(default\s+(\d+)", help_text))
        self.assertEqual({name: settings[name] for name in ("CORVEL_API_HTTP_PORT",
                                                            "CORVEL_API_HTTPS_PORT")}, shown)
        self.assertEqual((defaults.Port.HTTP.default, defaults.Port.HTTPS.default,
                          defaults.IDENTITY_KEY),
                         (int(settings["CORVEL_API_HTTP_PORT"]),
                          int(settings["CORVEL_API_HTTPS_PORT"]), settings["CORVEL_IDENTITY_KEY"]))


if __name__ == "__main__":
    unittest.main()
