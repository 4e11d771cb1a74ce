"""corvel-devserver admin: a running server driven from the shell, so that
nobody writes curl with hand-made JSON. Each command is one or two calls
of the admin routes (the console's event stream for `log tail`); --json
prints the server's answers as they are, one JSON value a line.

The fault options are made from the server's own list of fault fields
(faults.FIELD_SPECS), the one GET /admin/faults/fields describes.
"""

import argparse
import base64
import datetime
import json
import sys
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TextIO

from . import defaults
from .defaults import Port
from .faults import FIELD_SPECS, FieldKind, FieldSpec

EXIT_FAILED = 1
EXIT_UNREACHABLE = 2
TIMEOUT_SECONDS = 60

JsonObject = dict[str, Any]


class AdminFailure(Exception):
    def __init__(self, message: str, code: int = EXIT_FAILED) -> None:
        super().__init__(message)
        self.code = code


class Client:
    """The admin routes of one server."""

    def __init__(self, base: str) -> None:
        self.base = base.rstrip("/")

    def _open(self, path: str, payload: JsonObject | None = None,
              timeout: float | None = TIMEOUT_SECONDS) -> Any:
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        request = urllib.request.Request(self.base + path, data=data,
                                         method="GET" if payload is None else "POST")
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            return urllib.request.urlopen(request, timeout=timeout)
        except urllib.error.HTTPError as problem:
            try:
                why = json.loads(problem.read().decode("utf-8")).get("error", problem.reason)
            except ValueError:
                why = problem.reason
            raise AdminFailure("%s %s: %d %s" % ("GET" if payload is None else "POST", path,
                                                  problem.code, why)) from None
        except (urllib.error.URLError, OSError) as problem:
            reason = getattr(problem, "reason", problem)
            raise AdminFailure("cannot reach the development server at %s: %s" % (
                self.base, reason), EXIT_UNREACHABLE) from None

    def get(self, path: str, **query: Any) -> Any:
        given = {k: v for k, v in query.items() if v is not None}
        with self._open(path + ("?" + urllib.parse.urlencode(given) if given else "")) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def post(self, path: str, payload: JsonObject) -> Any:
        with self._open(path, payload) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def events(self, since: int | None) -> Iterator[tuple[str, Any]]:
        """(event name, data) from the console's stream, until it ends."""
        path = "/console/events" + ("" if since is None else "?since=%d" % since)
        with self._open(path, timeout=None) as stream:
            name, data = "message", list[str]()
            for raw in stream:
                line = raw.decode("utf-8").rstrip("\r\n")
                if not line:
                    if data:
                        yield name, json.loads("\n".join(data))
                    name, data = "message", []
                elif line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].strip())


# -- what is shown ------------------------------------------------------

def _time(seconds: float) -> str:
    moment = datetime.datetime.fromtimestamp(seconds)
    return moment.strftime("%H:%M:%S.") + "%03d" % (moment.microsecond // 1000)


def failed_checks(entry: JsonObject) -> list[JsonObject]:
    return [c for c in entry.get("parsed", {}).get("checks", []) if not c["passed"]]


def is_failure(entry: JsonObject) -> bool:
    """What --failed keeps (the console's "failed" filter too): a failed
    check, an HTTP error or an API-RESULT other than 1."""
    response = entry.get("response") or {}
    return bool(failed_checks(entry)) or response.get("status", 200) >= 400 or \
        response.get("api_result") not in (None, 1)


def _check_text(check: JsonObject) -> str:
    compared = ", ".join("%s %s" % (k, json.dumps(v)) for k, v in check["compared"].items())
    return "%s %s%s" % (check["check"], "passed" if check["passed"] else "FAILED",
                        ": " + compared if compared and not check["passed"] else "")


def entry_line(entry: JsonObject) -> str:
    parsed, response = entry.get("parsed", {}), entry.get("response") or {}
    what = []
    for key in ("a", "m"):
        if parsed.get(key) is not None:
            what.append("%s=%s" % (key, parsed[key]))
    for key in ("user", "app"):
        if key in parsed:
            what.append("%s=%s" % (key, json.dumps(parsed[key])))
    if parsed.get("lookup"):
        what.append("token=%s" % json.dumps(parsed.get("token")))
    text = "#%d %s %-11s %s %s %s %s -> %s" % (
        entry["id"], _time(entry["time"]), entry.get("service", "?"), entry["scheme"],
        entry["method"], entry["path"], " ".join(what), response.get("status"))
    if response.get("api_result") is not None:
        text += " API-RESULT %s" % response["api_result"]
    text += " (%s bytes)" % response.get("body_length")
    if response.get("fault") is not None:
        text += " [fault %d]" % response["fault"]
    failed = failed_checks(entry)
    if failed:
        text += "\n    " + "\n    ".join(_check_text(c) for c in failed)
    return printable(text)


def printable(text: str) -> str:
    """Client text for a terminal: control characters escaped, line breaks kept."""
    return "".join(c if c == "\n" or (c >= " " and not "\x7f" <= c <= "\x9f") else "\\x%02x" % ord(c)
                   for c in text)


def _fault_line(fault: JsonObject) -> str:
    fields = dict(fault["fields"])
    match = fields.pop("match", {}) or {}
    left = "persistent" if fault["remaining"] is None else "%d left" % fault["remaining"]
    return printable("#%d match %s: %s (%s, used %d)" % (
        fault["id"], " ".join("%s=%s" % kv for kv in match.items()) or "any request",
        " ".join("%s=%s" % (k, json.dumps(v)) for k, v in fields.items()) or "no change",
        left, fault["used"]))


def _session_line(session: JsonObject) -> str:
    state = "connected" if session["connected"] else "closed by %s" % session["closed_by"]
    return printable("session %d sid %s from %s: %s, handshake %s, %d bytes sent" % (
        session["id"], session["sid"], session["peer"], state,
        "valid" + (" (sid issued)" if session["sid_issued"] else " (sid not issued)")
        if session["handshake_valid"] else "none or invalid", session["bytes_sent"]))


# -- commands -------------------------------------------------------------

# What it returns is not used.
Show = Callable[[Any, TextIO], object]


def _filters(entry: JsonObject, args: argparse.Namespace) -> bool:
    parsed = entry.get("parsed", {})
    if args.user is not None and parsed.get("user", parsed.get("token")) != args.user:
        return False
    if args.app is not None and parsed.get("app") != args.app:
        return False
    if args.service is not None and entry.get("service") != args.service:
        return False
    return not args.failed or is_failure(entry)


def _log_list(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    answer = client.get("/admin/log", since=args.since, limit=args.limit)
    entries = [e for e in answer["entries"] if _filters(e, args)]
    if args.json:
        _json(dict(answer, entries=entries), out)
        return
    for entry in entries:
        print(entry_line(entry), file=out)


def _log_tail(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    since = args.since
    if since is None:
        # From now on, unless told otherwise.
        since = client.get("/admin/log", limit=0)["next_id"] - 1
    shown = 0
    for name, data in client.events(since):
        if name != "entry" or not _filters(data, args):
            continue
        if args.json:
            _json(data, out)
        else:
            print(entry_line(data), file=out)
        out.flush()
        shown += 1
        if args.count is not None and shown >= args.count:
            return


def _log_clear(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.post("/admin/log/clear", {}), args, out, lambda a, o: print(
        "%d entries cleared" % a["cleared"], file=o))


def result_value(text: str) -> int | str | None:
    """A fault's result as typed: null for no header, a plain decimal a
    number, anything else (01, say) a text sent verbatim."""
    if text == "null":
        return None
    if text.lstrip("-").isdigit() and text.lstrip("-") == str(int(text.lstrip("-"))):
        return int(text)
    return text


def _field_value(spec: FieldSpec, value: Any) -> Any:
    if spec.kind is FieldKind.MATCH:
        match = {}
        for pair in value:
            key, equals, text = pair.partition("=")
            if not equals:
                raise AdminFailure("--match takes KEY=VALUE, KEY one of %s" % ", ".join(spec.choices))
            match[key] = text
        return match
    if spec.kind is FieldKind.FLAG:
        return value == "true"
    if spec.kind is FieldKind.RESULT:
        return result_value(value)
    if spec.kind is FieldKind.LENGTH:
        return value if value == "missing" else int(value)
    if spec.kind is FieldKind.HEADERS:
        headers = []
        for line in value:
            name, colon, text = line.partition(":")
            if not colon:
                raise AdminFailure("--headers takes NAME:VALUE")
            headers.append([name.strip(), text.strip()])
        return headers
    return value


def _fault_add(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    fields = {}
    for spec in FIELD_SPECS:
        value = getattr(args, "field_" + spec.name)
        if value is not None:
            fields[spec.name] = _field_value(spec, value)
    answer = client.post("/admin/faults", fields)
    _show(answer, args, out, lambda a, o: print("fault %s added" % ", ".join(map(str, a["ids"])),
                                                  file=o))


def _fault_list(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.get("/admin/faults"), args, out, lambda a, o: [
        print(_fault_line(f), file=o) for f in a["faults"]] or print("no pending fault", file=o))


def _fault_fields(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    def text(answer: JsonObject, o: TextIO) -> None:
        for field in answer["fields"]:
            bounds = " %d..%d" % (field["low"], field["high"]) if "low" in field else ""
            choices = " (%s)" % "|".join(field["choices"]) if "choices" in field else ""
            print("%-15s %s%s%s: %s" % (field["name"], field["kind"], bounds, choices,
                                        field["what"]), file=o)
    _show(client.get("/admin/faults/fields"), args, out, text)


def _fault_remove(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.post("/admin/faults/remove", {"id": args.id}), args, out,
          lambda a, o: print("fault %d removed" % a["removed"], file=o))


def _fault_clear(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.post("/admin/faults/clear", {}), args, out,
          lambda a, o: print("%d faults cleared" % a["cleared"], file=o))


def _state(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.get("/admin/state"), args, out, lambda a, o: [
        print("%-14s %s" % (k, v), file=o) for k, v in a.items()])


def _reset(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.post("/admin/reset", {}), args, out,
          lambda a, o: print("the server forgot its data, stamps, faults and log", file=o))


def _users(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.get("/admin/users"), args, out, lambda a, o: [print(printable(
        "%s: %d unit series, %d switches, %d strings, %s" % (
            json.dumps(u["user"]), u["series"], u["switches"], u["strings"],
            "a key" if u["has_key"] else "no key")), file=o) for u in a["users"]]
        or print("no user has data", file=o))


def _user(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    def text(a: JsonObject, o: TextIO) -> None:
        print(printable("user %s (qt=%s), %s" % (json.dumps(a["user"]), a["qt"],
                                                 "a key stored" if a["has_key"] else "no key")),
              file=o)
        for series in a["series"]:
            print(printable("  app %s, last version %d" % (json.dumps(series["app"]),
                                                          series["last_version"])), file=o)
            for unit in series["units"]:
                data = base64.b64decode(unit["data_b64"])
                print(printable("    version %d type %d, %d bytes: %r%s" % (
                    unit["version"], unit["type"], unit["length"], data[:60],
                    "..." if unit["length"] > 60 else "")), file=o)
        for switch in a["switches"]:
            print(printable("  switch %s = %d" % (json.dumps(switch["app"]), switch["status"])),
                  file=o)
        for string in a["strings"]:
            print(printable("  string %s = %s" % (json.dumps(string["app"]),
                                                  json.dumps(string["value"]))), file=o)
        for session in a["push_sessions"]:
            print("  " + _session_line(session), file=o)
    _show(client.get("/admin/user", user=args.user), args, out, text)


def _seed_unit(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    payload: JsonObject = {"user": args.user, "app": args.app, "type": args.type}
    if args.file is not None:
        with open(args.file, "rb") as f:
            payload["data_b64"] = base64.b64encode(f.read()).decode("ascii")
    else:
        payload["data_text"] = args.text or ""
    if args.version is not None:
        payload["version"] = args.version
    _show(client.post("/admin/units", payload), args, out,
          lambda a, o: print("unit version %d stored" % a["version"], file=o))


def _set_switch(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.post("/admin/switches", {"user": args.user, "app": args.app,
                                          "status": args.status}), args, out,
          lambda a, o: print(printable("switch %s = %d" % (json.dumps(a["app"]), a["status"])),
                             file=o))


def _set_string(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.post("/admin/strings", {"user": args.user, "app": args.app,
                                         "value": args.value}), args, out,
          lambda a, o: print(printable("string %s = %s" % (json.dumps(a["app"]),
                                                           json.dumps(a["value"]))), file=o))


def _sessions(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    _show(client.get("/admin/push/sessions"), args, out, lambda a, o: [
        print(_session_line(s), file=o) for s in a["sessions"]]
        or print("no session on port %d" % a["port"], file=o))


def _push_send(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    payload: JsonObject = {"ids": " ".join(args.ids)}
    if args.sid is not None:
        payload["sid"] = args.sid
    _show(client.post("/admin/push/send", payload), args, out, lambda a, o: print(
        "session %d (sid %s): wrote %d bytes in %d writes: %s" % (
            a["session"], a["sid"], a["written"], len(a["writes"]), a["round_hex"]), file=o))


def _push_close(client: Client, args: argparse.Namespace, out: TextIO) -> None:
    payload: JsonObject = {"all": True} if args.all else {} if args.sid is None else {"sid": args.sid}
    _show(client.post("/admin/push/close", payload), args, out, lambda a, o: print(
        "closed session %s" % ", ".join(map(str, a["closed"])), file=o))


def _json(answer: Any, out: TextIO) -> None:
    print(json.dumps(answer, ensure_ascii=False), file=out)


def _show(answer: Any, args: argparse.Namespace, out: TextIO, text: Show) -> None:
    if args.json:
        _json(answer, out)
    else:
        text(answer, out)


# -- the command line -----------------------------------------------------

def _add_fault_options(parser: argparse.ArgumentParser) -> None:
    for spec in FIELD_SPECS:
        option = "--" + spec.name.replace("_", "-")
        what = spec.what + ("" if spec.default is None else " (default %s)" % spec.default)
        what = what.replace("%", "%%")
        dest = "field_" + spec.name
        if spec.kind is FieldKind.MATCH:
            parser.add_argument(option, dest=dest, action="append", metavar="KEY=VALUE",
                                help="%s; KEY one of %s; repeatable" % (what, ", ".join(spec.choices)))
        elif spec.kind is FieldKind.HEADERS:
            parser.add_argument(option, dest=dest, action="append", metavar="NAME:VALUE",
                                help=what + "; repeatable")
        elif spec.kind is FieldKind.FLAG:
            parser.add_argument(option, dest=dest, nargs="?", const="true",
                                choices=("true", "false"), help=what)
        elif spec.kind is FieldKind.WHOLE:
            parser.add_argument(option, dest=dest, type=int, metavar="N",
                                help="%s, %s to %s" % (what, spec.low, spec.high))
        elif spec.kind is FieldKind.CHOICE:
            parser.add_argument(option, dest=dest, choices=spec.choices, help=what)
        elif spec.kind is FieldKind.LENGTH:
            parser.add_argument(option, dest=dest, metavar="N|missing", help=what)
        else:
            parser.add_argument(option, dest=dest, metavar="TEXT", help=what)


def _add_log_filters(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--since", type=int, metavar="ID", help="entries after this one")
    parser.add_argument("--user", help="only this user (a lookup's token counts)")
    parser.add_argument("--app", help="only this app")
    parser.add_argument("--service", choices=("data API", "key service", "locator",
                                              "proxy check", "other path"), help="only this service")
    parser.add_argument("--failed", action="store_true",
                        help="only failures: a failed check, an HTTP error, API-RESULT other than 1")


def parser() -> argparse.ArgumentParser:
    default_url = "http://%s:%d" % (defaults.HOST, Port.HTTP.default)
    top = argparse.ArgumentParser(
        prog="corvel-devserver admin",
        description="Drive a running development server through its admin endpoint.",
        epilog="Documentation: docs/devserver.md")
    top.add_argument("--server", default=default_url, metavar="URL",
                     help="the server's plain HTTP address (default %(default)s)")
    top.add_argument("--json", action="store_true", help="print the server's JSON answers")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(group: Any, name: str, run: Callable[..., None], what: str) -> argparse.ArgumentParser:
        sub = group.add_parser(name, help=what, description=what)
        sub.set_defaults(run=run)
        return sub

    command(commands, "state", _state, "counts and the current stamp")
    command(commands, "reset", _reset, "forget data, stamps, faults and the log")

    log = commands.add_parser("log", help="the request log: list, tail, clear").add_subparsers(
        dest="what", required=True, metavar="ACTION")
    listing = command(log, "list", _log_list, "print the request log")
    listing.add_argument("--limit", type=int, metavar="N", help="at most N entries")
    _add_log_filters(listing)
    tail = command(log, "tail", _log_tail, "print new entries as they arrive, until Ctrl-C")
    tail.add_argument("--count", type=int, metavar="N", help="stop after N entries")
    _add_log_filters(tail)
    command(log, "clear", _log_clear, "empty the request log")

    fault = commands.add_parser("fault", help="faults: list, add, remove, clear, fields") \
        .add_subparsers(dest="what", required=True, metavar="ACTION")
    command(fault, "list", _fault_list, "the pending faults")
    _add_fault_options(command(fault, "add", _fault_add,
                               "add a fault; no option: the next request's answer is left as is"))
    command(fault, "remove", _fault_remove, "drop one pending fault").add_argument("id", type=int)
    command(fault, "clear", _fault_clear, "drop every pending fault")
    command(fault, "fields", _fault_fields, "the fields a fault may have, as the server says")

    data = commands.add_parser("data", help="data per user: users, user, seed-unit, set-switch, "
                                            "set-string").add_subparsers(dest="what", required=True,
                                                                         metavar="ACTION")
    command(data, "users", _users, "every user with stored data")
    command(data, "user", _user, "one user's units, switches, strings, key presence, sessions") \
        .add_argument("user")
    unit = command(data, "seed-unit", _seed_unit, "store a data unit as given")
    unit.add_argument("user")
    unit.add_argument("app")
    source = unit.add_mutually_exclusive_group()
    source.add_argument("--text", help="the unit's data as UTF-8 text")
    source.add_argument("--file", help="the unit's data from a file")
    unit.add_argument("--type", type=int, default=1, help="1 whole set (default), 2 addition")
    unit.add_argument("--version", type=int, help="default: the next one")
    switch = command(data, "set-switch", _set_switch, "set an app switch")
    switch.add_argument("user")
    switch.add_argument("app")
    switch.add_argument("status", type=int)
    string = command(data, "set-string", _set_string, "set an app string")
    string.add_argument("user")
    string.add_argument("app")
    string.add_argument("value")

    push = commands.add_parser("push", help="message server: sessions, send, close") \
        .add_subparsers(dest="what", required=True, metavar="ACTION")
    command(push, "sessions", _sessions, "the message server's sessions")
    send = command(push, "send", _push_send, "send messages to the latest connected session")
    send.add_argument("ids", nargs="+", help="message ids and ranges: 7001 7002 8000-8003")
    send.add_argument("--sid", help="the session with this sid instead")
    close = command(push, "close", _push_close, "close a session from the server's side")
    target = close.add_mutually_exclusive_group()
    target.add_argument("--sid", help="the session with this sid (default the latest)")
    target.add_argument("--all", action="store_true", help="every connected session")
    return top


def run(argv: Sequence[str], out: TextIO | None = None) -> int:
    args = parser().parse_args(argv)
    out = sys.stdout if out is None else out
    try:
        args.run(Client(args.server), args, out)
    except AdminFailure as problem:
        print("corvel-devserver admin: error: %s" % problem, file=sys.stderr)
        return problem.code
    except KeyboardInterrupt:
        return 0
    except BrokenPipeError:
        return 0
    return 0

