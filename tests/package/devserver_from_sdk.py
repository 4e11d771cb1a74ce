#!/usr/bin/python3
"""The development server as the SDK's README runs it: python3 -m
corvel_devserver in the unzipped tools/devserver, with nothing of the source
tree on the module path. It must start on free ports, make its test CA,
answer the admin endpoint over HTTP and a stamp over HTTPS verified against
that CA, and stop on SIGTERM with code 0.

  devserver_from_sdk.py DEVSERVER_DIR WORK_DIR
"""

import json
import os
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

START_LIMIT_SECONDS = 30


def fail(message, log=None):
    print("FAIL  " + message)
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            sys.stdout.write(f.read())
    sys.exit(1)


def get(url, context=None):
    with urllib.request.urlopen(url, timeout=10, context=context) as answer:
        return answer.status, dict(answer.headers), answer.read()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    devserver_dir, work = (os.path.abspath(p) for p in sys.argv[1:])
    os.makedirs(work, exist_ok=True)
    ready_file = os.path.join(work, "ready.json")
    log_file = os.path.join(work, "devserver.log")
    certs = os.path.join(work, "certs")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    command = [sys.executable, "-m", "corvel_devserver", "--http-port", "0", "--https-port", "0",
               "--push-port", "0", "--cert-dir", certs, "--ready-file", ready_file,
               "--log-file", log_file, "--exit-with-pid", str(os.getpid())]
    with open(os.path.join(work, "devserver.out"), "wb") as output:
        server = subprocess.Popen(command, cwd=devserver_dir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=output, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + START_LIMIT_SECONDS
        while not os.path.exists(ready_file):
            if server.poll() is not None:
                fail("the server ended with code %d before it listened" % server.returncode,
                     os.path.join(work, "devserver.out"))
            if time.monotonic() > deadline:
                fail("the server did not listen within %d s" % START_LIMIT_SECONDS, log_file)
            time.sleep(0.05)
        with open(ready_file) as f:
            ready = json.load(f)
        print("listening: HTTP %d, HTTPS %d, message server %d" % (
            ready["http_port"], ready["https_port"], ready["push_port"]))

        status, _, body = get("http://127.0.0.1:%d/admin/state" % ready["http_port"])
        if status != 200 or not isinstance(json.loads(body), dict):
            fail("GET /admin/state gave %d %r" % (status, body[:200]), log_file)
        print("GET /admin/state: 200, a JSON object")

        status, _, body = get("http://localhost:%d/console/" % ready["http_port"])
        if status != 200 or b'src="console.js"' not in body:
            fail("GET /console/ gave %d %r" % (status, body[:200]), log_file)
        print("GET /console/: 200, the console's page")

        context = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        status, headers, body = get("https://localhost:%d/api.php?a=common&m=stamp" %
                                    ready["https_port"], context)
        result = {k.lower(): v for k, v in headers.items()}.get("api-result")
        if status != 200 or result != "1" or not body:
            fail("the stamp over HTTPS gave %d, API-RESULT %r, %d bytes" % (status, result, len(body)),
                 log_file)
        print("GET the stamp over HTTPS, verified against the server's own CA: 200, API-RESULT 1")
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
                fail("the server did not stop on SIGTERM within 15 s")
    if server.returncode != 0:
        fail("the server stopped with code %d, not 0" % server.returncode, log_file)
    print("stopped on SIGTERM with code 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
