#!/usr/bin/python3
"""The push connection as the kernel sees it: a keepalive timer on it.

Runs the push test host's keepalive case under Wine, which connects through
the library and holds the connection open, and meanwhile reads the kernel's
sockets with `ss -tnoe` for the connection to the message server's port.
Passes when that connection carries a keepalive timer that counts down from
no more than the build's idle time (a socket without keepalive shows no
timer; the system's default would show two hours).

  keepalive_timer_test.py --wine-run PATH --host EXE --push-port N --idle-ms N
"""

import argparse
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True

HOLD_MS = 8000
# timer:(keepalive,59sec,0), timer:(keepalive,1min59s,0), timer:(keepalive,999ms,0)
TIMER = re.compile(r"timer:\((\w+),((?:\d+min)?(?:\d+(?:\.\d+)?(?:sec|s|ms))?),(\d+)\)")


def seconds(text):
    """ss's remaining time ("1min2s", "59sec", "120ms") in seconds."""
    total = 0.0
    for amount, unit in re.findall(r"(\d+(?:\.\d+)?)(min|sec|ms|s)", text):
        total += float(amount) * {"min": 60, "sec": 1, "s": 1, "ms": 0.001}[unit]
    return total


def client_lines(port):
    """ss lines of established connections whose far end is the port."""
    out = subprocess.run(["ss", "-tnoe", "state", "established", "dport", "= :%d" % port],
                         capture_output=True, text=True, check=False).stdout
    return [line for line in out.splitlines()[1:] if line.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--push-port", type=int, required=True)
    parser.add_argument("--idle-ms", type=int, required=True)
    args = parser.parse_args()

    host = subprocess.Popen([args.wine_run, args.host, "--gtest_filter=PushKeepAliveE2eTest.*",
                             "--hold-ms=%d" % HOLD_MS, "--gtest_brief=1"])
    seen = None
    deadline = time.monotonic() + 30
    while seen is None and host.poll() is None and time.monotonic() < deadline:
        for line in client_lines(args.push_port):
            seen = line
        if seen is None:
            time.sleep(0.2)
    code = host.wait(60)
    if seen is None:
        print("no connection to port %d was seen while the host held it" % args.push_port)
        return 1
    print("ss: %s" % seen)
    match = TIMER.search(seen)
    if match is None:
        print("the connection has no timer: keepalive is off")
        return 1
    kind, left, _ = match.groups()
    if kind != "keepalive":
        print("the connection's timer is %s, not keepalive" % kind)
        return 1
    idle = args.idle_ms / 1000.0
    if not 0 < seconds(left) <= idle + 1:
        print("the keepalive timer has %s left, beyond the idle time of %g s" % (left, idle))
        return 1
    print("keepalive timer: %s left of %g s" % (left, idle))
    return code


if __name__ == "__main__":
    sys.exit(main())
