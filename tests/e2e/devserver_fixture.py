#!/usr/bin/python3
"""Starts and stops the development server for the end-to-end tests.

  devserver_fixture.py start --state-dir DIR --devserver PATH --cert-dir DIR
                             --http-port N --https-port N [--push-port N]
  devserver_fixture.py stop --state-dir DIR

start runs the server in the background and returns once it listens (or
fails with the server's own error, e.g. a port already taken). The server
is told to end with the process that ran this script (ctest), so an
interrupted run leaves nothing behind either. stop ends the server that
start recorded in DIR, and is safe to run when nothing is running.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

PID_FILE = "devserver.pid"
READY_FILE = "ready.json"
LOG_FILE = "devserver.log"
OUTPUT_FILE = "devserver.out"
START_LIMIT_SECONDS = 30
STOP_LIMIT_SECONDS = 15


def _paths(state_dir):
    return {name: os.path.join(state_dir, name) for name in (PID_FILE, READY_FILE, LOG_FILE, OUTPUT_FILE)}


def _our_server(pid, ready_file):
    """True when pid is a devserver started with this state directory, so a
    recycled pid never gets a signal from us."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    return any(a.endswith(b"corvel-devserver") for a in args) and ready_file.encode() in args


def _read_pid(pid_file):
    try:
        with open(pid_file) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def _ended(pid):
    """True when pid no longer runs; a zombie counts as ended, since a
    container's init may never reap it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (OSError, IndexError):
        return True


def _wait_gone(pid, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if _ended(pid):
            return True
        time.sleep(0.05)
    return False


def stop(state_dir, quiet=False):
    paths = _paths(state_dir)
    pid = _read_pid(paths[PID_FILE])
    if pid is None:
        if not quiet:
            print("no development server recorded in %s" % state_dir)
        return 0
    if _our_server(pid, paths[READY_FILE]):
        os.kill(pid, signal.SIGTERM)
        if not _wait_gone(pid, STOP_LIMIT_SECONDS):
            print("development server %d did not stop within %d s; killing it" % (pid, STOP_LIMIT_SECONDS))
            os.kill(pid, signal.SIGKILL)
            _wait_gone(pid, STOP_LIMIT_SECONDS)
        print("development server %d stopped; its log: %s" % (pid, paths[LOG_FILE]))
    elif not quiet:
        print("development server %d had already ended; its log: %s" % (pid, paths[LOG_FILE]))
    os.unlink(paths[PID_FILE])
    return 0


def start(args):
    os.makedirs(args.state_dir, exist_ok=True)
    paths = _paths(args.state_dir)
    # A server left by an interrupted run of this tree would hold the ports.
    stop(args.state_dir, quiet=True)
    if os.path.exists(paths[READY_FILE]):
        os.unlink(paths[READY_FILE])
    # One run, one log.
    open(paths[LOG_FILE], "w").close()
    command = [
        args.python, args.devserver,
        "--host", "127.0.0.1",
        "--http-port", str(args.http_port),
        "--https-port", str(args.https_port),
        "--cert-dir", args.cert_dir,
        "--log-file", paths[LOG_FILE],
        "--ready-file", paths[READY_FILE],
        "--exit-with-pid", str(os.getppid()),
    ]
    if args.push_port is not None:
        command += ["--push-port", str(args.push_port)]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    with open(paths[OUTPUT_FILE], "wb") as output:
        # Own session and no inherited pipes: ctest's output never waits on it.
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True, env=env)
    with open(paths[PID_FILE], "w") as f:
        f.write("%d\n" % process.pid)

    deadline = time.monotonic() + START_LIMIT_SECONDS
    while not os.path.exists(paths[READY_FILE]):
        code = process.poll()
        if code is not None:
            with open(paths[OUTPUT_FILE], errors="replace") as f:
                sys.stdout.write(f.read())
            print("the development server did not start (exit code %d)" % code)
            os.unlink(paths[PID_FILE])
            return 1
        if time.monotonic() > deadline:
            print("the development server did not report ready within %d s" % START_LIMIT_SECONDS)
            stop(args.state_dir)
            return 1
        time.sleep(0.05)
    with open(paths[READY_FILE]) as f:
        ready = json.load(f)
    print("development server %d on http://127.0.0.1:%d and https://localhost:%d, message server "
          "on port %d; log %s" % (process.pid, ready["http_port"], ready["https_port"],
                                  ready["push_port"], paths[LOG_FILE]))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="action", required=True)
    start_parser = sub.add_parser("start")
    start_parser.add_argument("--state-dir", required=True)
    start_parser.add_argument("--devserver", required=True)
    start_parser.add_argument("--python", default=sys.executable)
    start_parser.add_argument("--cert-dir", required=True)
    start_parser.add_argument("--http-port", type=int, required=True)
    start_parser.add_argument("--https-port", type=int, required=True)
    # Without it the server's own default.
    start_parser.add_argument("--push-port", type=int)
    stop_parser = sub.add_parser("stop")
    stop_parser.add_argument("--state-dir", required=True)
    args = parser.parse_args()
    return start(args) if args.action == "start" else stop(args.state_dir)


if __name__ == "__main__":
    sys.exit(main())
