"""The message server: plain TCP, one session per connection.

A client opens a connection and sends one handshake line, "Get /<sid>"
and CR LF, with the sid a lookup gave it; after that it only listens. The
server records each handshake exactly as it arrived and sends frames when
the admin endpoint says so, byte for byte as described, with the writes
cut where a test wants them cut. It never sends anything by itself.

Threads: one accepts, one per session reads (the handshake, then only to
notice the client closing), and admin requests write on their own threads
under the session's write lock.
"""

import base64
import logging
import select
import socket
import threading
import time
from collections.abc import Callable
from typing import Any

from .changes import nothing
from .locator import Locator
from .push_frames import PushError, SendPlan

HANDSHAKE_PREFIX = b"Get /"
HANDSHAKE_END = b"\r\n"
MAX_HANDSHAKE = 1024
# Bytes after the handshake are unexpected; the first ones are kept to show.
KEPT_EXTRA_BYTES = 4096
# A send's answer shows the bytes of one round up to this many.
SHOWN_ROUND_BYTES = 4096
# A write that takes longer than this (a client that stopped reading)
# fails the send.
SEND_TIMEOUT_SECONDS = 30
ACCEPT_POLL_SECONDS = 0.1
# Closed sessions listed beyond this many go, the one closed longest ago
# first; connected ones always stay.
MAX_CLOSED_SESSIONS = 500
_RECV_SIZE = 4096

log = logging.getLogger(__name__)


class Session:
    def __init__(self, session_id: int, sock: socket.socket, peer: tuple[Any, ...]) -> None:
        self.id = session_id
        self.sock = sock
        self.peer = peer
        self.write_lock = threading.Lock()
        self.connected_at = time.time()
        self.handshake = b""
        self.handshake_at: float | None = None
        self.complete = False
        self.sid: str | None = None
        self.sid_issued = False
        self.extra = b""
        self.extra_length = 0
        self.bytes_sent = 0
        self.connected = True
        self.closed_at: float | None = None
        # client, admin, reset or server
        self.closed_by: str | None = None
        # The server's change count when this session last changed.
        self.revision = 0

    def valid_handshake(self) -> bool:
        return self.complete and self.handshake.startswith(HANDSHAKE_PREFIX)

    def describe(self) -> dict[str, Any]:
        return {
            "id": self.id, "sid": self.sid, "connected": self.connected,
            "peer": "%s:%d" % self.peer[:2],
            "handshake": self.handshake.decode("latin-1"),
            "handshake_b64": base64.b64encode(self.handshake).decode("ascii"),
            "handshake_complete": self.complete, "handshake_valid": self.valid_handshake(),
            "sid_issued": self.sid_issued,
            "connected_at": self.connected_at, "handshake_at": self.handshake_at,
            "received_after_handshake": self.extra_length,
            "received_after_handshake_b64": base64.b64encode(self.extra).decode("ascii"),
            "bytes_sent": self.bytes_sent, "closed_at": self.closed_at, "closed_by": self.closed_by,
            "revision": self.revision,
        }


class MessageServer:
    """Binds at construction (OSError when it cannot); start() accepts."""

    def __init__(self, host: str, port: int, family: socket.AddressFamily, locator: Locator) -> None:
        self.host = host
        self.family = family
        self.locator = locator
        self._lock = threading.Lock()
        self._refuse_lock = threading.Lock()
        # Listens again when it fires: a refusal for a while.
        self._reopen_timer: threading.Timer | None = None
        self._listener: socket.socket | None = self._bind(port)
        self.port = self._listener.getsockname()[1]
        self._sessions: list[Session] = []
        self._next_id = 1
        # Raised by every change of a session, so a reader can ask for the
        # sessions that changed since it last looked.
        self._revision = 0
        self._stopping = threading.Event()
        self._accept_thread: threading.Thread | None = None
        self._readers: list[threading.Thread] = []
        # Wakes the accept thread for the tasks queued in _tasks.
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        # A full pair already holds a wake-up; another may be dropped.
        self._wake_w.setblocking(False)
        self._tasks: list[tuple[Callable[[], None], threading.Event]] = []
        # Called when a session or the port changes.
        self.on_change: Callable[[], None] = nothing

    def _bind(self, port: int) -> socket.socket:
        listener = socket.socket(self.family, socket.SOCK_STREAM)
        try:
            # Sessions accepted earlier keep the port busy; a listener
            # reopened after refusing must still bind it.
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((self.host, port))
            listener.listen(16)
            listener.setblocking(False)
        except OSError:
            listener.close()
            raise
        return listener

    # -- running -------------------------------------------------------

    def start(self) -> "MessageServer":
        self._accept_thread = threading.Thread(target=self._accept_loop, name="devserver-push",
                                               daemon=True)
        self._accept_thread.start()
        return self

    def stop(self) -> None:
        with self._refuse_lock:
            if self._reopen_timer is not None:
                self._reopen_timer.cancel()
                self._reopen_timer = None
        self._stopping.set()
        self._wake()
        if self._accept_thread is not None:
            self._accept_thread.join()
            self._accept_thread = None
        self._drop_listener()
        with self._lock:
            sessions = list(self._sessions)
            readers, self._readers = self._readers, []
        for session in sessions:
            self._shut(session, "server")
        for reader in readers:
            reader.join(5)
        self._wake_r.close()
        self._wake_w.close()

    def _changed(self, session: Session) -> None:
        """Marks a session changed and tells on_change; closed sessions
        beyond MAX_CLOSED_SESSIONS go."""
        with self._lock:
            self._revision += 1
            session.revision = self._revision
            closed = sorted((s for s in self._sessions if not s.connected),
                            key=lambda s: s.closed_at or 0.0)
            for old in closed[:max(0, len(closed) - MAX_CLOSED_SESSIONS)]:
                self._sessions.remove(old)
        self.on_change()

    def _wake(self) -> None:
        try:
            self._wake_w.send(b"!")
        except OSError:
            pass

    def _in_acceptor(self, task: Callable[[], None]) -> None:
        """Runs task on the accept thread between two waits, so the listener
        is never closed under a select that still holds it (the port would
        stay open until that select returned)."""
        thread = self._accept_thread
        if thread is None or not thread.is_alive():
            task()
            return
        done = threading.Event()
        with self._lock:
            self._tasks.append((task, done))
        self._wake()
        done.wait()

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            with self._lock:
                listener = self._listener
            watched = [self._wake_r] + ([] if listener is None else [listener])
            try:
                ready, _, _ = select.select(watched, [], [], ACCEPT_POLL_SECONDS)
            except (OSError, ValueError):
                ready = []
            if self._wake_r in ready:
                self._run_tasks()
                continue
            if listener is None or listener not in ready:
                continue
            try:
                connection, peer = listener.accept()
            except OSError:
                # The client gave up before we took it.
                continue
            self._open(connection, peer)
        self._run_tasks()

    def _run_tasks(self) -> None:
        try:
            while len(self._wake_r.recv(4096)) == 4096:
                pass
        except OSError:
            # Drained (BlockingIOError), or closed at stop.
            pass
        with self._lock:
            tasks, self._tasks = self._tasks, []
        for task, done in tasks:
            try:
                task()
            finally:
                done.set()

    def _drop_listener(self) -> None:
        with self._lock:
            listener, self._listener = self._listener, None
        if listener is not None:
            listener.close()

    def _open(self, connection: socket.socket, peer: tuple[Any, ...]) -> None:
        connection.settimeout(SEND_TIMEOUT_SECONDS)
        try:
            # Each write leaves at once, so split writes arrive apart.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        with self._lock:
            session = Session(self._next_id, connection, peer)
            self._next_id += 1
            self._sessions.append(session)
            reader = threading.Thread(target=self._read, args=(session,),
                                      name="devserver-push-%d" % session.id, daemon=True)
            self._readers = [r for r in self._readers if r.is_alive()] + [reader]
        log.info("push %s session %d connected", peer[0], session.id)
        self._changed(session)
        reader.start()

    def _read(self, session: Session) -> None:
        try:
            while True:
                try:
                    chunk = session.sock.recv(_RECV_SIZE)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                self._received(session, chunk)
        except OSError:
            pass
        with self._lock:
            if session.connected:
                session.connected = False
                session.closed_at = time.time()
                session.closed_by = "client"
        try:
            session.sock.close()
        except OSError:
            pass
        log.info("push %s session %d closed by %s", session.peer[0], session.id, session.closed_by)
        self._changed(session)

    def _received(self, session: Session, chunk: bytes) -> None:
        if session.complete or len(session.handshake) >= MAX_HANDSHAKE:
            self._extra(session, chunk)
            return
        data = session.handshake + chunk
        end = data.find(HANDSHAKE_END)
        if end < 0 and len(data) < MAX_HANDSHAKE:
            session.handshake = data
            return
        cut = end + len(HANDSHAKE_END) if end >= 0 else MAX_HANDSHAKE
        line, rest = data[:cut], data[cut:]
        sid = None
        if end >= 0 and line.startswith(HANDSHAKE_PREFIX):
            sid = line[len(HANDSHAKE_PREFIX):end].decode("latin-1")
        with self._lock:
            session.handshake = line
            session.complete = end >= 0
            session.handshake_at = time.time()
            session.sid = sid
            session.sid_issued = sid is not None and self.locator.was_issued(sid)
        log.info("push %s session %d handshake %r (%s)", session.peer[0], session.id, line,
                 "sid issued by a lookup" if session.sid_issued else "sid not issued"
                 if sid is not None else "not a handshake")
        self._changed(session)
        if rest:
            self._extra(session, rest)

    @staticmethod
    def _extra(session: Session, data: bytes) -> None:
        room = KEPT_EXTRA_BYTES - len(session.extra)
        if room > 0:
            session.extra += data[:room]
        session.extra_length += len(data)

    # -- admin ---------------------------------------------------------

    def sessions(self, since: int | None = None) -> dict[str, Any]:
        """Every session listed; with since, only those changed after that
        revision, and the ids of all listed (so a reader sees which went)."""
        with self._lock:
            answer = {"port": self.port, "listening": self._listener is not None,
                      "revision": self._revision,
                      "sessions": [s.describe() for s in self._sessions
                                   if since is None or s.revision > since]}
            if since is not None:
                answer["ids"] = [s.id for s in self._sessions]
            return answer

    def connected_count(self) -> int:
        with self._lock:
            return sum(1 for s in self._sessions if s.connected)

    def target(self, sid: str | None) -> Session:
        """The connected session a send goes to: the most recent one, or the
        most recent one with that sid."""
        with self._lock:
            for session in reversed(self._sessions):
                if session.connected and (sid is None or session.sid == sid):
                    return session
        raise PushError("no connected session" + ("" if sid is None else " with sid %s" % sid),
                        status=409)

    def send(self, plan: SendPlan) -> dict[str, Any]:
        session = self.target(plan.sid)
        writes = []
        written = 0
        with session.write_lock:
            started = time.monotonic()
            try:
                for round_number in range(plan.repeat):
                    if plan.interval and round_number:
                        pause = started + round_number * plan.interval - time.monotonic()
                        if pause > 0:
                            time.sleep(pause)
                    for index, piece in enumerate(plan.pieces):
                        if index and plan.gap:
                            time.sleep(plan.gap)
                        writes.append({"bytes": len(piece), "at": time.time()})
                        session.sock.sendall(piece)
                        written += len(piece)
                        session.bytes_sent += len(piece)
            except OSError as problem:
                reason = "a write took over %d s; is the client reading?" % SEND_TIMEOUT_SECONDS \
                    if isinstance(problem, socket.timeout) else \
                    "the connection failed: %s" % (problem.strerror or problem)
                raise PushError(reason, status=409, session=session.id, written=written,
                                writes=writes) from None
            finally:
                self._changed(session)
        log.info("push %s session %d sent %d bytes in %d writes", session.peer[0], session.id, written,
                 len(writes))
        round_bytes = b"".join(plan.pieces)
        return {"session": session.id, "sid": session.sid, "written": written, "writes": writes,
                "round_bytes": len(round_bytes),
                "round_hex": round_bytes[:SHOWN_ROUND_BYTES].hex()}

    def close(self, sid: str | None = None, every: bool = False) -> dict[str, Any]:
        if every:
            with self._lock:
                chosen = [s for s in self._sessions if s.connected]
        else:
            chosen = [self.target(sid)]
        for session in chosen:
            self._shut(session, "admin")
        return {"closed": [s.id for s in chosen]}

    def refuse(self, refusing: bool, for_ms: int | None = None) -> dict[str, Any]:
        """Closes the port, or listens again; with for_ms a refusal ends by
        itself that many milliseconds later."""
        with self._refuse_lock:
            if self._reopen_timer is not None:
                self._reopen_timer.cancel()
                self._reopen_timer = None
            if refusing and for_ms is not None:
                timer = threading.Timer(for_ms / 1000.0, self._reopen)
                timer.daemon = True
                self._reopen_timer = timer
            if refusing:
                self._in_acceptor(self._drop_listener)
            elif self._listener is None:
                try:
                    listener = self._bind(self.port)
                except OSError as problem:
                    raise PushError("cannot listen on port %d again: %s" % (
                        self.port, problem.strerror or problem), status=409) from None
                with self._lock:
                    self._listener = listener
                self._wake()
            if self._reopen_timer is not None:
                self._reopen_timer.start()
        log.info("push port %d %s", self.port, "refuses connections" if refusing else "accepts")
        self.on_change()
        answer: dict[str, Any] = {"refusing": refusing, "port": self.port}
        if refusing and for_ms is not None:
            answer["for_ms"] = for_ms
        return answer

    def _reopen(self) -> None:
        try:
            self.refuse(False)
        except PushError as problem:
            log.warning("push port %d: %s", self.port, problem)

    def reset(self) -> None:
        """Closes every session, forgets them and listens again if refusing."""
        with self._lock:
            sessions, self._sessions = self._sessions, []
        for session in sessions:
            self._shut(session, "reset")
        self.refuse(False)

    def _shut(self, session: Session, by: str) -> None:
        """Ends a connection with a FIN; the session's reader sees it end
        and closes the socket."""
        with self._lock:
            if not session.connected:
                return
            session.connected = False
            session.closed_at = time.time()
            session.closed_by = by
        try:
            session.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
