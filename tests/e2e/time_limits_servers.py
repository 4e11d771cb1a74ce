#!/usr/bin/python3
"""Hostile servers for the time-limit test host, then the host itself.

Starts, on free loopback ports:
  silent   accepts a connection and never sends a byte (over HTTPS: a
           server that never starts TLS)
  trickle  reads the request head, answers 200 with a Content-Length of
           100000, then sends one body byte every TRICKLE_GAP_SECONDS
  head     reads the request head, answers 200 with a Content-Length of
           100000, then sends nothing more
  halftls  reads the TLS ClientHello, sends the start of a handshake record
           and nothing more: a handshake stalled half-way. It lets go of
           each connection HALFTLS_HOLD_SECONDS after taking it.
  unanswered  a port whose listen queue is full, so that a connection is
           never answered (the client's SYN is dropped)

runs the Windows test host under Wine with the ports as arguments, and exits
with the host's exit code. Every other connection is held until the host is
done.

  time_limits_servers.py --wine-run PATH --host EXE [host arguments...]
"""

import argparse
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True

TRICKLE_HEAD = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n"
# Well inside the test tree's 2 s receive time-out, so that a busy machine
# that holds this thread up for a while still keeps the body coming and the
# call runs to the whole-exchange deadline.
TRICKLE_GAP_SECONDS = 0.25
# Longer than the test tree's deadline, and long enough that the host fills
# the library's cap of calls left blocked before the first is let go.
HALFTLS_HOLD_SECONDS = 8
# A handshake record that announces 80 bytes, and 10 of them.
HALFTLS_START = b"\x16\x03\x03\x00\x50\x02\x00\x00\x4c\x03\x03" + b"\x00" * 4


def listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    return server


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = connection.recv(4096)
        if not piece:
            return False
        data += piece
    return True


def serve(server, handle, done, held):
    server.settimeout(0.2)
    while not done.is_set():
        try:
            connection, _ = server.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        held.append(connection)
        threading.Thread(target=handle, args=(connection, done), daemon=True).start()


def silent(connection, done):
    done.wait()


def trickle(connection, done):
    try:
        if not read_head(connection):
            return
        connection.sendall(TRICKLE_HEAD)
        while not done.wait(TRICKLE_GAP_SECONDS):
            connection.sendall(b"x")
    except OSError:
        pass  # the client gave up: what the test wants


def head(connection, done):
    try:
        if read_head(connection):
            connection.sendall(TRICKLE_HEAD)
            done.wait()
    except OSError:
        pass


def halftls(connection, done):
    try:
        connection.recv(4096)  # the ClientHello
        connection.sendall(HALFTLS_START)
        done.wait(HALFTLS_HOLD_SECONDS)
    except OSError:
        pass
    connection.close()


def unanswered():
    """A listening socket whose queue is full, and what fills it."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(0)
    fillers = []
    # The queue takes one connection past its backlog; the second stays
    # unanswered, as every later one will.
    for _ in range(2):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex(server.getsockname())
        fillers.append(filler)
    time.sleep(0.2)
    return server, fillers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--host", required=True)
    args, host_args = parser.parse_known_args()

    done = threading.Event()
    held = []
    servers = {"silent": (listen(), silent), "trickle": (listen(), trickle),
               "head": (listen(), head), "halftls": (listen(), halftls)}
    for server, handle in servers.values():
        threading.Thread(target=serve, args=(server, handle, done, held), daemon=True).start()
    never, fillers = unanswered()
    held.extend(fillers)
    ports = ["--%s-port=%d" % (name, server.getsockname()[1])
             for name, (server, _) in servers.items()]
    ports.append("--unanswered-port=%d" % never.getsockname()[1])
    servers["unanswered"] = (never, None)
    started = time.monotonic()
    try:
        code = subprocess.call([args.wine_run, args.host] + ports + host_args)
    finally:
        done.set()
        for connection in held:
            connection.close()
        for server, _ in servers.values():
            server.close()
    print("host finished in %.1f s with exit code %d" % (time.monotonic() - started, code))
    return code


if __name__ == "__main__":
    sys.exit(main())
