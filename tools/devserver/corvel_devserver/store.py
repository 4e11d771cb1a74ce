"""Persistent state of the data API in SQLite: the data units per user and
app, the version counter of each series, each user's app switches
(integers) and app strings (text and the client's fingerprint), and each
user's key.

In memory by default, in a file with --db. One connection shared by the
request threads under a lock: the load is a handful of requests per test,
and one lock keeps every read consistent with the last write.

Users and apps are the decoded bytes of the qt and app parameters, so that
two spellings the client treats as one token (a full stop plain or as %2E)
also reach the same data here.
"""

import sqlite3
import threading
import time
from collections.abc import Callable

from .changes import nothing
from .protocol import RECORD_ADDITION, RECORD_FULL

_SCHEMA = """
CREATE TABLE IF NOT EXISTS series (
    user BLOB NOT NULL,
    app BLOB NOT NULL,
    last_version INTEGER NOT NULL,
    PRIMARY KEY (user, app)
);
CREATE TABLE IF NOT EXISTS units (
    user BLOB NOT NULL,
    app BLOB NOT NULL,
    version INTEGER NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    ext_data BLOB,
    client_version BLOB,
    supply INTEGER,
    created REAL NOT NULL,
    PRIMARY KEY (user, app, version)
);
CREATE TABLE IF NOT EXISTS switches (
    user BLOB NOT NULL,
    app BLOB NOT NULL,
    status INTEGER NOT NULL,
    updated REAL NOT NULL,
    PRIMARY KEY (user, app)
);
CREATE TABLE IF NOT EXISTS strings (
    user BLOB NOT NULL,
    app BLOB NOT NULL,
    value BLOB NOT NULL,
    md5 BLOB NOT NULL,
    updated REAL NOT NULL,
    PRIMARY KEY (user, app)
);
CREATE TABLE IF NOT EXISTS user_keys (
    user BLOB NOT NULL PRIMARY KEY,
    key_data BLOB NOT NULL,
    updated REAL NOT NULL
);
"""


class Unit:
    """One stored data unit."""

    __slots__ = ("version", "type", "data", "ext_data", "client_version", "supply", "created")

    def __init__(self, version: int, type: int, data: bytes, ext_data: bytes | None,
                 client_version: bytes | None, supply: int | None, created: float) -> None:
        self.version = version
        self.type = type
        self.data = bytes(data)
        self.ext_data = None if ext_data is None else bytes(ext_data)
        self.client_version = None if client_version is None else bytes(client_version)
        self.supply = supply
        self.created = created


class Store:
    def __init__(self, path: str = ":memory:") -> None:
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        try:
            self._db.executescript(_SCHEMA)
        except sqlite3.Error:
            # A file that is no database: the caller reports it, nothing stays open.
            self._db.close()
            raise
        # Called after every write.
        self.on_change: Callable[[], None] = nothing

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def reset(self) -> None:
        with self._lock:
            self._db.executescript("DELETE FROM units; DELETE FROM series; "
                                   "DELETE FROM switches; DELETE FROM strings; "
                                   "DELETE FROM user_keys;")
        self.on_change()

    def upload(self, user: bytes, app: bytes, full: bool, data: bytes, ext_data: bytes | None = None,
               client_version: bytes | None = None, supply: int | None = None) -> int:
        """Stores an uploaded unit and returns its version.

        A whole set (full true) replaces every earlier unit of the series;
        an addition is appended. Versions keep counting up across a
        replacement, so a client never sees a version number twice.
        """
        record_type = RECORD_FULL if full else RECORD_ADDITION
        with self._lock, self._transaction():
            version = self._next_version_locked(user, app)
            if full:
                self._db.execute("DELETE FROM units WHERE user=? AND app=?", (user, app))
            self._insert_locked(user, app, version, record_type, data, ext_data,
                                client_version, supply)
        self.on_change()
        return version

    def seed(self, user: bytes, app: bytes, record_type: int, data: bytes,
             version: int | None = None) -> int:
        """Inserts a unit as given, without replacing anything, so that a
        test can build any series it needs. Returns the version used."""
        if record_type < 0:
            raise ValueError("type must not be negative")
        with self._lock, self._transaction():
            if version is None:
                version = self._next_version_locked(user, app)
            else:
                if version < 1:
                    raise ValueError("version must be 1 or more")
                exists = self._db.execute(
                    "SELECT 1 FROM units WHERE user=? AND app=? AND version=?",
                    (user, app, version)).fetchone()
                if exists:
                    raise ValueError("version %d already exists for this user and app" % version)
                self._raise_counter_locked(user, app, version)
            self._insert_locked(user, app, version, record_type, data, None, None, None)
        self.on_change()
        return version

    def units(self, user: bytes, app: bytes, after: int | None = None,
              upto: int | None = None) -> list[Unit]:
        """Units with after < version <= upto, oldest first; None is open."""
        query = ("SELECT version, type, data, ext_data, client_version, supply, created "
                 "FROM units WHERE user=? AND app=?")
        args: list[object] = [user, app]
        if after is not None:
            query += " AND version > ?"
            args.append(after)
        if upto is not None:
            query += " AND version <= ?"
            args.append(upto)
        query += " ORDER BY version"
        with self._lock:
            return [Unit(*row) for row in self._db.execute(query, args)]

    def last_version(self, user: bytes, app: bytes) -> int:
        with self._lock:
            row = self._db.execute("SELECT last_version FROM series WHERE user=? AND app=?",
                                   (user, app)).fetchone()
            return row[0] if row else 0

    def count_units(self) -> int:
        with self._lock:
            return self._db.execute("SELECT COUNT(*) FROM units").fetchone()[0]

    def set_switch(self, user: bytes, app: bytes, status: int) -> None:
        """One switch per user and app; a later set replaces the status."""
        with self._lock:
            self._db.execute(
                "INSERT INTO switches (user, app, status, updated) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (user, app) DO UPDATE SET status = excluded.status, "
                "updated = excluded.updated", (user, app, status, time.time()))
        self.on_change()

    def switches(self, user: bytes) -> list[tuple[bytes, int]]:
        """[(app, status)] of the user, in byte order of the app ids."""
        with self._lock:
            return [(bytes(app), status) for app, status in self._db.execute(
                "SELECT app, status FROM switches WHERE user=? ORDER BY app", (user,))]

    def set_string(self, user: bytes, app: bytes, value: bytes, md5: bytes) -> None:
        """One string per user and app, kept with the client's fingerprint."""
        with self._lock:
            self._db.execute(
                "INSERT INTO strings (user, app, value, md5, updated) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (user, app) DO UPDATE SET value = excluded.value, "
                "md5 = excluded.md5, updated = excluded.updated",
                (user, app, value, md5, time.time()))
        self.on_change()

    def strings(self, user: bytes) -> list[tuple[bytes, bytes, bytes]]:
        """[(app, value, md5)] of the user, in byte order of the app ids."""
        with self._lock:
            return [(bytes(app), bytes(value), bytes(md5)) for app, value, md5 in self._db.execute(
                "SELECT app, value, md5 FROM strings WHERE user=? ORDER BY app", (user,))]

    def count_settings(self) -> tuple[int, int]:
        """(switches, strings) stored for all users."""
        with self._lock:
            return (self._db.execute("SELECT COUNT(*) FROM switches").fetchone()[0],
                    self._db.execute("SELECT COUNT(*) FROM strings").fetchone()[0])

    def user_key(self, user: bytes, make: Callable[[], bytes]) -> tuple[bytes, bool]:
        """(key, made) of the user: the stored key, or make() stored as
        the user's key first when there is none."""
        with self._lock:
            row = self._db.execute("SELECT key_data FROM user_keys WHERE user=?", (user,)).fetchone()
            if row is not None:
                return bytes(row[0]), False
            key = make()
            self._db.execute("INSERT INTO user_keys (user, key_data, updated) VALUES (?, ?, ?)",
                             (user, key, time.time()))
        self.on_change()
        return key, True

    def find_user_key(self, user: bytes) -> bytes | None:
        """The user's key, None when there is none."""
        with self._lock:
            row = self._db.execute("SELECT key_data FROM user_keys WHERE user=?", (user,)).fetchone()
            return None if row is None else bytes(row[0])

    def set_user_key(self, user: bytes, key: bytes) -> None:
        """Any bytes; a later set replaces the key."""
        with self._lock:
            self._db.execute(
                "INSERT INTO user_keys (user, key_data, updated) VALUES (?, ?, ?) "
                "ON CONFLICT (user) DO UPDATE SET key_data = excluded.key_data, "
                "updated = excluded.updated", (user, key, time.time()))
        self.on_change()

    def delete(self, kind: str, user: bytes, app: bytes = b"", version: int = 0) -> bool:
        """Deletes one item: a unit (by user, app and version; the series
        keeps counting from its last version), a switch or a string (by user
        and app) or the user's key. False when there was none."""
        statements = {
            "unit": ("DELETE FROM units WHERE user=? AND app=? AND version=?", (user, app, version)),
            "switch": ("DELETE FROM switches WHERE user=? AND app=?", (user, app)),
            "string": ("DELETE FROM strings WHERE user=? AND app=?", (user, app)),
            "key": ("DELETE FROM user_keys WHERE user=?", (user,)),
        }
        statement, values = statements[kind]
        with self._lock:
            deleted = self._db.execute(statement, values).rowcount > 0
        if deleted:
            self.on_change()
        return deleted

    def users(self) -> list[tuple[bytes, int, int, int, bool]]:
        """[(user, series, switches, strings, has a key)] of every user
        anything is stored for, in byte order."""
        with self._lock:
            rows = self._db.execute(
                "SELECT user, "
                "(SELECT COUNT(*) FROM series s WHERE s.user = u.user), "
                "(SELECT COUNT(*) FROM switches w WHERE w.user = u.user), "
                "(SELECT COUNT(*) FROM strings t WHERE t.user = u.user), "
                "EXISTS (SELECT 1 FROM user_keys k WHERE k.user = u.user) "
                "FROM (SELECT user FROM series UNION SELECT user FROM switches UNION "
                "SELECT user FROM strings UNION SELECT user FROM user_keys) u ORDER BY user")
            return [(bytes(user), series, switches, strings, bool(key))
                    for user, series, switches, strings, key in rows]

    def apps(self, user: bytes) -> list[bytes]:
        """The apps of the user's unit series, in byte order."""
        with self._lock:
            return [bytes(app) for app, in self._db.execute(
                "SELECT app FROM series WHERE user=? ORDER BY app", (user,))]

    def count_user_keys(self) -> int:
        with self._lock:
            return self._db.execute("SELECT COUNT(*) FROM user_keys").fetchone()[0]

    def _transaction(self) -> "_Transaction":
        return _Transaction(self._db)

    def _next_version_locked(self, user: bytes, app: bytes) -> int:
        row = self._db.execute("SELECT last_version FROM series WHERE user=? AND app=?",
                               (user, app)).fetchone()
        version = (row[0] if row else 0) + 1
        self._raise_counter_locked(user, app, version)
        return version

    def _raise_counter_locked(self, user: bytes, app: bytes, version: int) -> None:
        self._db.execute(
            "INSERT INTO series (user, app, last_version) VALUES (?, ?, ?) "
            "ON CONFLICT (user, app) DO UPDATE SET last_version = "
            "MAX(last_version, excluded.last_version)",
            (user, app, version))

    def _insert_locked(self, user: bytes, app: bytes, version: int, record_type: int, data: bytes,
                       ext_data: bytes | None, client_version: bytes | None,
                       supply: int | None) -> None:
        self._db.execute(
            "INSERT INTO units (user, app, version, type, data, ext_data, client_version, "
            "supply, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (user, app, version, record_type, data, ext_data, client_version, supply, time.time()))


class _Transaction:
    """BEGIN/COMMIT around a block, ROLLBACK when it raises."""

    def __init__(self, db: sqlite3.Connection) -> None:
        self._db = db

    def __enter__(self) -> None:
        self._db.execute("BEGIN")

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        self._db.execute("ROLLBACK" if exc_type else "COMMIT")
