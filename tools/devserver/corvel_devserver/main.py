"""Command line of corvel-devserver: options, start-up errors as one line
with exit code 2, a ready file for fixtures, and a quiet stop on SIGINT or
SIGTERM."""

import argparse
import json
import logging
import os
import shutil
import signal
import sqlite3
import ssl
import sys
import tempfile
import threading
from collections.abc import Callable, Sequence
from typing import NoReturn, TextIO

from . import admin_cli, console_log, defaults, tls
from .admin_guard import AdminGuard, is_loopback
from .defaults import Port
from .lifecycle import DevServer, PortInUse, url_host
from .server_state import ServerState

EXIT_STARTUP_FAILED = 2

log = logging.getLogger(__name__)

# What --help says of each port.
_PORT_HELP = {
    Port.HTTP: "plain HTTP port, also serving /admin/; the build's CORVEL_API_HTTP_PORT "
               "(default %(default)s; 0 picks one)",
    Port.HTTPS: "HTTPS port; the build's CORVEL_API_HTTPS_PORT (default %(default)s; 0 picks one)",
    Port.PUSH: "message server (TCP) port that lookups name (default %(default)s; 0 picks one)",
}


class StartupError(Exception):
    pass


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="corvel-devserver",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Local development server for Corvel: the data API over HTTP and HTTPS, the\n"
                    "message-server locator on the same ports and a message server over TCP.\n"
                    "The default ports are those of the DLL's default build settings.",
        epilog="The console, a page for the browser, is at /console/ on the HTTP port: the\n"
               "live request log with the server's checks, data per user, faults and pushes.\n"
               "The admin endpoint is JSON over plain HTTP under /admin/ on the HTTP port\n"
               "(GET /admin/ lists its routes): reset, the request log, faults, stamps, seeded\n"
               "data, user keys, the locator and the message server. The HTTPS port answers\n"
               "404 there. Both answer this machine only, unless --remote-admin.\n"
               "'corvel-devserver admin --help' drives a running server from the shell.\n"
               "\n"
               "Each request, admin ones included, gives one log line; the request log\n"
               "(GET /admin/log) holds the data API, locator and proxy check requests only.\n"
               "A start-up problem prints one 'corvel-devserver: error: ...' line and exits\n"
               "with code 2. Ctrl-C or SIGTERM stops the server with code 0.\n"
               "\n"
               "Documentation: docs/devserver.md")
    parser.add_argument("--host", default=defaults.HOST, metavar="ADDRESS",
                        help="address to listen on (default %(default)s, this machine only)")
    parser.add_argument("--remote-admin", action="store_true",
                        help="let other machines (and any Host name) reach /admin/ and "
                             "/console/ when --host is not a loopback address; anyone who "
                             "reaches the port can then steer the server")
    for port in Port:
        parser.add_argument(port.option, type=int, default=port.default, metavar="PORT",
                            help=_PORT_HELP[port])
    parser.add_argument("--no-https", action="store_true", help="serve plain HTTP only")
    parser.add_argument("--cert", metavar="FILE", help="TLS server certificate (PEM); needs --key")
    parser.add_argument("--key", metavar="FILE", help="private key of --cert (PEM)")
    parser.add_argument("--cert-dir", metavar="DIR",
                        help="directory with test certificates made by make-test-certs; made "
                             "there when missing. Without --cert or --cert-dir a throwaway test "
                             "CA is made for this run only")
    parser.add_argument("--db", default=":memory:", metavar="PATH",
                        help="SQLite file for data units, switches, strings and user keys, kept "
                             "across restarts (default: in memory, gone at exit)")
    parser.add_argument("--identity-key", default=defaults.IDENTITY_KEY, metavar="TEXT",
                        help="32-character ASCII key text shared with the client, the build's "
                             "CORVEL_IDENTITY_KEY (default: the development key)")
    parser.add_argument("--log-file", metavar="PATH",
                        help="append the log lines here instead of stderr")
    parser.add_argument("--ready-file", metavar="PATH",
                        help="written (JSON: pid and ports) once every port listens; removed at exit")
    parser.add_argument("--exit-with-pid", type=int, metavar="PID",
                        help="stop when process PID ends (a test fixture passes its runner)")
    args = parser.parse_args(argv)
    if (args.cert is None) != (args.key is None):
        parser.error("--cert and --key go together")
    if args.cert and args.cert_dir:
        parser.error("give --cert/--key or --cert-dir, not both")
    for port in Port:
        if not 0 <= getattr(args, port.dest) <= 65535:
            parser.error("%s must be from 0 to 65535" % port.option)
    if len(args.identity_key) != 32:
        parser.error("--identity-key must be exactly 32 characters; it has %d" % len(args.identity_key))
    if not args.identity_key.isascii():
        parser.error("--identity-key must be ASCII text")
    if args.remote_admin and is_loopback(args.host):
        parser.error("--remote-admin needs a --host that other machines reach")
    return args


def _tls_context(args: argparse.Namespace, cleanup: list[Callable[[], object]]
                 ) -> ssl.SSLContext | None:
    if args.no_https:
        return None
    if args.cert:
        cert, key = args.cert, args.key
    else:
        directory = args.cert_dir
        if directory is None:
            directory = tempfile.mkdtemp(prefix="corvel-devserver-certs-")
            cleanup.append(lambda: shutil.rmtree(directory, ignore_errors=True))
        try:
            tls.make_test_certs(directory)
        except OSError as problem:
            raise StartupError("cannot make test certificates in %s: %s" % (
                directory, problem.strerror or problem)) from None
        cert = os.path.join(directory, tls.SERVER_PEM)
        key = os.path.join(directory, tls.SERVER_KEY)
        log.info("HTTPS test CA: %s", os.path.join(directory, tls.CA_PEM))
    try:
        return tls.server_context(cert, key)
    except (OSError, ssl.SSLError) as problem:
        raise StartupError("cannot use certificate %s with key %s: %s" % (
            cert, key, getattr(problem, "strerror", None) or problem)) from None


def _write_ready_file(path: str, server: DevServer, host: str) -> None:
    info = {"pid": os.getpid(), "host": host, "http_port": server.http_port,
            "https_port": server.https_port, "push_port": server.push_port,
            "admin": "http://%s:%s/admin/" % (url_host(host), server.http_port),
            "console": "http://%s:%s/console/" % (url_host(host), server.http_port)}
    temp = path + ".tmp"
    with open(temp, "w") as out:
        json.dump(info, out)
        out.write("\n")
    os.replace(temp, path)


def _remove(path: str) -> None:
    if os.path.exists(path):
        os.unlink(path)


def _watch_pid(pid: int, stop: threading.Event) -> None:
    while not stop.wait(1.0):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            log.info("process %d has ended; stopping", pid)
            stop.set()
        except PermissionError:
            pass


def run(argv: Sequence[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["admin"]:
        return admin_cli.run(argv[1:])
    args = parse_args(argv)
    log_stream: TextIO | None = None
    if args.log_file:
        try:
            log_stream = open(args.log_file, "a", buffering=1)
        except OSError as problem:
            print("corvel-devserver: error: cannot open log file %s: %s" % (
                args.log_file, problem.strerror), file=sys.stderr)
            return EXIT_STARTUP_FAILED
    handler = console_log.log_to(log_stream)
    cleanup: list[Callable[[], object]] = []
    stop = threading.Event()
    server = None
    try:
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        context = _tls_context(args, cleanup)
        try:
            state = ServerState(db_path=args.db, identity_key=args.identity_key,
                                guard=AdminGuard(remote=args.remote_admin))
        except sqlite3.Error as problem:
            raise StartupError("cannot open database %s: %s" % (args.db, problem)) from None
        cleanup.append(state.close)
        try:
            server = DevServer(args.host, args.http_port, args.https_port, context, state,
                               push_port=args.push_port)
        except PortInUse as problem:
            raise StartupError(str(problem)) from None
        server.start()
        host = url_host(args.host)
        # A started server has its ports: none of them is None here.
        urls = ["http://%s:%s" % (host, server.http_port)]
        if server.https_port is not None:
            urls.append("https://%s:%d" % (host, server.https_port))
        log.info("corvel-devserver listening on %s; message server on %s:%s; admin on "
                 "http://%s:%s/admin/; console on http://%s:%s/console/", " and ".join(urls), host,
                 server.push_port, host, server.http_port, host, server.http_port)
        if args.ready_file:
            _write_ready_file(args.ready_file, server, args.host)
            cleanup.append(lambda: _remove(args.ready_file))
        if args.exit_with_pid:
            threading.Thread(target=_watch_pid, args=(args.exit_with_pid, stop),
                             daemon=True).start()
        while not stop.wait(1.0):
            pass
        log.info("corvel-devserver stopping")
        return 0
    except StartupError as problem:
        message = "corvel-devserver: error: %s" % problem
        print(message, file=sys.stderr)
        if log_stream is not None:
            log.error("%s", message)
        return EXIT_STARTUP_FAILED
    finally:
        # Signals that arrive from here on find nothing left to interrupt.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if server is not None:
            server.stop()
        for action in reversed(cleanup):
            try:
                action()
            except OSError:
                pass
        console_log.stop_logging(handler)
        if log_stream is not None:
            log_stream.close()


def main() -> NoReturn:
    try:
        sys.exit(run())
    except KeyboardInterrupt:
        # Only possible before the handlers are in place.
        sys.exit(130)
