#!/usr/bin/python3
"""Shows that WinINet in the build prefix validates the server certificate
for real: the probe succeeds against a localhost certificate from the
trusted test CA and is refused for a certificate from an unknown CA and
for one issued to another name.

Each case gets a development server of its own on free ports with that
case's certificate; the shared server of the other tests is not touched.
A refused handshake must also leave the server's request log empty, so a
refusal cannot be mistaken for some other failure after the request, and
give the server's console one line that says so: WinINet under Wine
completes the handshake, checks the certificate and hangs up, which the
server reports as a TLS connection closed without a request; a client that
refuses during the handshake shows as a failed handshake.

  tls_rejection_test.py --devserver PATH --wine-run PATH --probe EXE
                        --ca-dir DIR --work-dir DIR
"""

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True

PROBE_OK = 0
PROBE_CERTIFICATE_REJECTED = 3
# Wine reports a chain to an unknown root as a failed revocation check,
# Windows as an unknown CA; both mean the chain was not trusted.
UNKNOWN_CA_ERRORS = ("error 12045 ", "error 12057 ")
NAME_MISMATCH_ERRORS = ("error 12038 ",)
REFUSAL_LINES = ("TLS connection closed after the handshake without a request",
                 "TLS handshake failed")

CASES = [
    # name, issuer ("trusted" or "unknown"), DNS names, expected exit code, expected error texts
    ("trusted CA, issued to localhost", "trusted", ("localhost",), PROBE_OK, ()),
    ("unknown CA, issued to localhost", "unknown", ("localhost",), PROBE_CERTIFICATE_REJECTED,
     UNKNOWN_CA_ERRORS),
    ("trusted CA, issued to another name", "trusted", ("wrong-name.invalid",),
     PROBE_CERTIFICATE_REJECTED, NAME_MISMATCH_ERRORS),
]


def start_server(devserver, cert_dir, work_dir):
    ready_file = os.path.join(work_dir, "ready.json")
    if os.path.exists(ready_file):
        os.unlink(ready_file)
    log = open(os.path.join(work_dir, "devserver.log"), "wb")
    process = subprocess.Popen(
        [sys.executable, devserver, "--http-port", "0", "--https-port", "0", "--push-port", "0",
         "--cert", os.path.join(cert_dir, "server.pem"), "--key", os.path.join(cert_dir, "server.key"),
         "--ready-file", ready_file, "--exit-with-pid", str(os.getpid())],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    log.close()
    deadline = time.monotonic() + 30
    while not os.path.exists(ready_file):
        if process.poll() is not None or time.monotonic() > deadline:
            stop_server(process)
            raise RuntimeError("development server for %s did not start" % work_dir)
        time.sleep(0.05)
    with open(ready_file) as f:
        return process, json.load(f)


def stop_server(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def request_log(http_port):
    # Straight to loopback, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open("http://127.0.0.1:%d/admin/log" % http_port, timeout=10) as answer:
        return json.load(answer)["entries"]


def make_certificate(tls, issuer, names, ca_dir, out_dir):
    if issuer == "trusted":
        ca_cert, ca_key = tls.load_ca(ca_dir)
    else:
        ca_cert, ca_key = tls.generate_ca()
    cert, key = tls.issue_server_cert(ca_cert, ca_key, names, ())
    tls.write_server_pair(out_dir, cert, key)


def run_case(args, tls, index, case):
    name, issuer, names, expected_code, expected_errors = case
    work_dir = os.path.join(args.work_dir, "case%d" % index)
    os.makedirs(work_dir, exist_ok=True)
    make_certificate(tls, issuer, names, args.ca_dir, work_dir)
    process, ready = start_server(args.devserver, work_dir, work_dir)
    try:
        url = "https://localhost:%d/api.php?a=common&m=stamp" % ready["https_port"]
        probe = subprocess.run([args.wine_run, args.probe, url], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        output = probe.stdout.decode("utf-8", "replace")
        entries = request_log(ready["http_port"])
    finally:
        stop_server(process)
    with open(os.path.join(work_dir, "devserver.log"), encoding="utf-8", errors="replace") as f:
        refusals = [line for line in f if any(text in line for text in REFUSAL_LINES)]

    problems = []
    if probe.returncode != expected_code:
        problems.append("probe exit code %d, expected %d" % (probe.returncode, expected_code))
    if expected_errors and not any(e in output for e in expected_errors):
        problems.append("none of %s in the probe output" % ", ".join(e.strip() for e in expected_errors))
    expected_entries = 1 if expected_code == PROBE_OK else 0
    if len(entries) != expected_entries:
        problems.append("%d requests reached the server, expected %d" % (len(entries), expected_entries))
    expected_refusals = 0 if expected_code == PROBE_OK else 1
    if len(refusals) != expected_refusals:
        problems.append("%d refusal lines in the server's log, expected %d" %
                        (len(refusals), expected_refusals))
    status = "FAIL" if problems else "ok  "
    print("%s %s" % (status, name))
    for line in output.splitlines():
        print("     | %s" % line)
    for line in refusals:
        print("     > %s" % line.rstrip())
    for problem in problems:
        print("     ! %s" % problem)
    return not problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.realpath(args.devserver)))
    from corvel_devserver import tls

    results = [run_case(args, tls, i, case) for i, case in enumerate(CASES)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
