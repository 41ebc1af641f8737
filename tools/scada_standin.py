#!/usr/bin/python3
"""Stand-in for the SCADA server that the alarm notifier talks to.

It serves the alarm history query over HTTPS, keeps a small alarm model that
tests and demos drive through POST /control (or the "ctl" mode of this
script), and runs the TCP line link that carries acknowledge commands from
the notifier and pushed documents back to it. Everything listens on
127.0.0.1 only and the server stops by itself.
"""

import argparse
import http.server
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HOST = "127.0.0.1"

USAGE = """\
server:
  scada_standin.py --https-port 18443 --link-port 11010 --workdir DIR
                   [--duration SECONDS] [--exit-with-parent] [--verbose]

control client (POSTs to https://127.0.0.1:PORT/control, prints the answer):
  scada_standin.py ctl [--https-port 18443] COMMAND
    raise ID [--value V]          activation record (stat 1), av = V (1.0)
    clear ID [--value V]          deactivation record (stat 0), dv = V (0.0)
    ack ID [--user NAME] [--value V]
                                  acknowledgement record (stat 2), user NAME
      (raise, clear, ack: [--at S.US] dates the event then instead of now: a
      station whose clock is ahead, records written late or with equal times)
    record JSON                   append this record text to the history as is
    records JSON COUNT            append COUNT copies of this record (a server
                                  holding more records than one answer takes)
    reply TEXT                    the next history reply has exactly this body
    fail N                        the next N history requests get no response
    push TEXT                     send TEXT + newline to every link client
    link down|up|stall|trickle    down: stop listening and drop the clients (the
                                  port refuses connections); up: listen again
                                  (and end stall/trickle); stall: send every
                                  client half a line and then nothing, the
                                  connections kept open; trickle: half a line,
                                  then one blank a second, never its line feed
    status                        counters: link clients, records, queries

history: POST /r.fcgi (or any path ending in r.fcgi), form body
  t=30&prj=<project>&start=<s>.<us>&limit=<n>  ->  {"d":[records]}: records dated
  strictly after start, oldest first, then records without a readable time;
  at most limit in all. A record is dated by the time its stat names (dtm,
  atm, acktm); one in a state that names none by the latest of the three. Bodies are appended to queries.log. Several "reply"
  bodies queue up; "fail N" sets the count (fail 0 cancels) and goes first.
link: TCP 127.0.0.1:LINK_PORT, commands end with byte 0x03. A command
  t=11&prj=P&id=ID&userID=N&ackText=... acknowledges ID as user SMS_USER_N and
  pushes {"d":[record]} plus newline to every link client.

files in DIR: cert.pem, key.pem (made at start), ready (pid, while running),
queries.log, link.log (raw bytes received on the link), link_commands.log
(one line per 0x03-terminated command)
"""

# Which time of the cell dates a record, by its stat.
EVENT_TIME_FIELD = {0: "dtm", 1: "atm", 2: "acktm", 8: "acktm"}
START_RE = re.compile(r"(\d+)(?:\.(\d+))?", re.ASCII)
DIGITS_RE = re.compile(r"\d+", re.ASCII)
ALARM_ID_RE = re.compile(r"-?\d+", re.ASCII)


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def now_pair():
    ns = time.time_ns()
    return [ns // 1_000_000_000, ns // 1000 % 1_000_000]


def event_time(record):
    """Event time of a record in microseconds, or None when it cannot be read.
    A record in a state that dates no event is filed by its latest time."""
    try:
        cell = record["cell"]
        stat = cell["stat"]
        if not is_int(stat):
            return None
        fields = [EVENT_TIME_FIELD[stat]] if stat in EVENT_TIME_FIELD else ["atm", "dtm", "acktm"]
        times = [cell.get(field) for field in fields]
    except (TypeError, KeyError, IndexError, AttributeError):
        return None
    if not all(isinstance(tm, list) and len(tm) == 2 and all(is_int(x) for x in tm) for tm in times):
        return None
    return max(tm[0] * 1_000_000 + tm[1] for tm in times)


def blank_cell():
    return {"acktm": [0, 0], "ackv": 0, "atm": [0, 0], "av": 0,
            "dtm": [0, 0], "dv": 0, "stat": 0, "user": ""}


class History:
    """Alarm model plus the history of records, in the order they were made."""

    def __init__(self):
        self.lock = threading.Lock()
        self.records = []   # (event time in µs or None, record as JSON text)
        self.cells = {}     # alarm id -> current cell
        self.replies = []   # injected reply bodies, used one per request
        self.failures = 0   # history requests still to be dropped
        self.queries = 0

    def _change(self, alarm_id, fresh, at=None, **fields):
        with self.lock:
            cell = blank_cell() if fresh else dict(self.cells.get(alarm_id) or blank_cell())
            field = EVENT_TIME_FIELD[fields["stat"]]
            cell[field] = list(at) if at else now_pair()
            cell.update(fields)
            self.cells[alarm_id] = cell
            record = {"id": alarm_id, "cell": dict(sorted(cell.items()))}
            self.records.append((event_time(record), dumps(record)))
            return record

    def activate(self, alarm_id, value, at=None):
        return self._change(alarm_id, True, at, stat=1, av=value)

    def deactivate(self, alarm_id, value, at=None):
        return self._change(alarm_id, False, at, stat=0, dv=value)

    def acknowledge(self, alarm_id, user, value=None, at=None):
        if value is None:
            with self.lock:
                cell = self.cells.get(alarm_id) or blank_cell()
            value = cell["dv"] if cell["dtm"] != [0, 0] else cell["av"]
        return self._change(alarm_id, False, at, stat=2, user=user, ackv=value)

    def append_text(self, text, count=1):
        """Append a record given as text (count times); returns it parsed
        (None if it is not JSON)."""
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        with self.lock:
            self.records.extend([(event_time(parsed), text)] * count)
        return parsed

    def next_injection(self):
        """What to do with the next history request: ("fail"|"reply"|None, body)."""
        with self.lock:
            self.queries += 1
            if self.failures > 0:
                self.failures -= 1
                return "fail", None
            if self.replies:
                return "reply", self.replies.pop(0)
        return None, None

    def query(self, start_us, limit):
        """Records after start_us in event-time order, then the undated ones."""
        with self.lock:
            records = list(self.records)
        dated = sorted((r for r in records if r[0] is not None and r[0] > start_us),
                       key=lambda r: r[0])  # stable: same time keeps append order
        undated = [r for r in records if r[0] is None]
        chosen = (dated + undated)[:limit]
        return ('{"d":[' + ",".join(text for _, text in chosen) + "]}").encode()


class Link:
    """TCP line link: receives 0x03-terminated commands, pushes text lines."""

    def __init__(self, history, port, workdir):
        self.history = history
        self.port = port
        self.sock = socket.create_server((HOST, port), backlog=16)
        self.clients = set()
        self.lock = threading.Lock()
        self.held = None        # None, "stall" or "trickle": a line is held open
        self.log_lock = threading.Lock()
        self.raw_log = open(os.path.join(workdir, "link.log"), "ab", buffering=0)
        self.cmd_log = open(os.path.join(workdir, "link_commands.log"), "ab", buffering=0)

    def serve(self):
        listener = self.sock
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.clients.add(conn)
            threading.Thread(target=self.client, args=(conn,), daemon=True).start()

    def hold_line(self, mode):
        """Sends every client half a line and then nothing more ("stall") or
        one blank a second ("trickle"), never the line feed, until "up"."""
        with self.lock:
            self.held = mode
            clients = list(self.clients)
        for conn in clients:
            try:
                conn.sendall(b'{"d":[{"id":')
            except OSError:
                self.drop(conn)
        if mode == "trickle":
            threading.Thread(target=self._trickle, daemon=True).start()

    def _trickle(self):
        while True:
            time.sleep(1)
            with self.lock:
                if self.held != "trickle":
                    return
                clients = list(self.clients)
            for conn in clients:
                try:
                    conn.sendall(b" ")
                except OSError:
                    self.drop(conn)

    def set_up(self, up):
        """Takes the link down or brings it back on the same port, as a server
        that restarts does; returns whether it is up now."""
        with self.lock:
            self.held = None
            listening = self.sock is not None
            if up and not listening:
                self.sock = socket.create_server((HOST, self.port), backlog=16)
                threading.Thread(target=self.serve, daemon=True).start()
            elif not up and listening:
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)   # wakes the accept()
                except OSError:
                    pass
                self.sock.close()
                self.sock = None
            clients = list(self.clients) if not up else []
        for conn in clients:
            self.drop(conn)
        return up

    def client_count(self):
        with self.lock:
            return len(self.clients)

    def client(self, conn):
        pending = b""
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                with self.log_lock:
                    self.raw_log.write(data)
                pending += data
                while b"\x03" in pending:
                    command, pending = pending.split(b"\x03", 1)
                    self.command(command)
        except OSError:
            pass
        finally:
            self.drop(conn)

    def drop(self, conn):
        with self.lock:
            self.clients.discard(conn)
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()

    def command(self, command):
        with self.log_lock:
            self.cmd_log.write(command + b"\n")
        fields = urllib.parse.parse_qs(command.decode("utf-8", "replace"), keep_blank_values=True)
        first = lambda name: fields.get(name, [""])[0]
        if first("t") == "11" and ALARM_ID_RE.fullmatch(first("id")):
            record = self.history.acknowledge(int(first("id")), "SMS_USER_" + first("userID"))
            self.push('{"d":[' + dumps(record) + "]}")

    def push(self, text):
        """Send text plus newline to every client; returns how many got it."""
        data = text.encode() + b"\n"
        with self.lock:
            clients = list(self.clients) if self.held is None else []
        sent = 0
        for conn in clients:
            try:
                conn.sendall(data)
                sent += 1
            except OSError:
                self.drop(conn)
        return sent


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"   # keep-alive; every reply has Content-Length
    # Headers and body are two writes: without this, every reply on a kept-alive
    # connection waits 40 ms for the client's delayed ACK.
    disable_nagle_algorithm = True
    server_version = "scada-standin"
    timeout = 120                   # idle keep-alive connections are dropped

    def setup(self):
        super().setup()
        self.connection.do_handshake()   # in this connection's thread, not in accept()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or "chunked" in (self.headers.get("Transfer-Encoding") or ""):
            self.close_connection = True
            self.reply(411, b"Content-Length required\n", "text/plain")
            return None
        return self.rfile.read(length)

    def reply(self, code, body, content_type="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def not_found(self):
        if self.read_body() is not None:
            self.reply(404, b"not found\n", "text/plain")

    do_GET = do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = not_found

    def do_POST(self):
        body = self.read_body()
        if body is None:
            return
        path = urllib.parse.urlsplit(self.path).path
        if path == "/control":
            self.control(body)
        elif path.endswith("r.fcgi"):
            self.history_query(body)
        else:
            self.reply(404, b"not found\n", "text/plain")

    def history_query(self, body):
        with self.server.queries_lock:
            self.server.queries_log.write(body + b"\n")
        action, injected = self.server.history.next_injection()
        if action == "fail":
            self.close_connection = True    # hang up without answering
            return
        if action == "reply":
            return self.reply(200, injected)
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        value = lambda name: form.get(name, [None])[-1]
        start = START_RE.fullmatch(value("start") or "")
        limit = value("limit") or ""
        if value("t") != "30" or value("prj") is None or not start or not DIGITS_RE.fullmatch(limit):
            error = "expected t=30&prj=<project>&start=<s>.<us>&limit=<n>"
            return self.reply(400, dumps({"error": error}).encode())
        start_us = int(start.group(1)) * 1_000_000 + int(start.group(2) or 0)
        self.reply(200, self.server.history.query(start_us, int(limit)))

    def control(self, body):
        try:
            answer = self.server.control(json.loads(body))
            code = 200
        except (ValueError, KeyError, TypeError) as error:
            answer, code = {"ok": False, "error": str(error)}, 400
        self.reply(code, dumps(answer).encode())


class StandinServer(http.server.ThreadingHTTPServer):
    def __init__(self, port, workdir, verbose):
        super().__init__((HOST, port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem"))
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)
        self.verbose = verbose
        self.history = History()
        self.link = None
        self.queries_lock = threading.Lock()
        self.queries_log = open(os.path.join(workdir, "queries.log"), "ab", buffering=0)

    def server_bind(self):
        # Skip the host name lookup of HTTPServer.server_bind.
        http.server.socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)

    def control(self, cmd):
        if not isinstance(cmd, dict):
            raise ValueError("control body must be a JSON object")
        name = cmd.get("cmd")

        def alarm_id():
            if not is_int(cmd.get("id")):
                raise ValueError("'id' must be an integer")
            return cmd["id"]

        def number(key, default):
            value = cmd.get(key, default)
            if not is_number(value):
                raise ValueError("'%s' must be a number" % key)
            return value

        def text(key, default=None):
            value = cmd.get(key, default)
            if not isinstance(value, str):
                raise ValueError("'%s' must be a string" % key)
            return value

        def at():
            """The event time asked for: [seconds, microseconds], or None for now."""
            value = cmd.get("time")
            if value is None:
                return None
            if not (isinstance(value, list) and len(value) == 2 and all(is_int(x) for x in value)
                    and value[0] >= 0 and 0 <= value[1] <= 999999):
                raise ValueError("'time' must be [seconds, microseconds]")
            return value

        history = self.history
        if name == "raise":
            return {"ok": True, "record": history.activate(alarm_id(), number("value", 1.0), at())}
        if name == "clear":
            return {"ok": True, "record": history.deactivate(alarm_id(), number("value", 0.0), at())}
        if name == "ack":
            value = number("value", 0) if "value" in cmd else None
            return {"ok": True, "record": history.acknowledge(alarm_id(), text("user", "operator"), value, at())}
        if name in ("record", "records"):
            count = cmd.get("count", 1) if name == "records" else 1
            if not is_int(count) or count < 1:
                raise ValueError("'count' must be an integer >= 1")
            if "raw" in cmd:   # exact text, also for records that are not valid JSON
                return {"ok": True, "record": history.append_text(text("raw"), count)}
            if "record" not in cmd:
                raise ValueError("'record' or 'raw' is required")
            return {"ok": True, "record": history.append_text(dumps(cmd["record"]), count)}
        if name == "reply":
            body = text("body").encode()
            with history.lock:
                history.replies.append(body)
            return {"ok": True}
        if name == "fail":
            count = cmd.get("count")
            if not is_int(count) or count < 0:
                raise ValueError("'count' must be an integer >= 0")
            with history.lock:
                history.failures = count
            return {"ok": True}
        if name == "push":
            return {"ok": True, "clients": self.link.push(text("text"))}
        if name == "link":
            state = text("state")
            if state in ("stall", "trickle"):
                self.link.hold_line(state)
                return {"ok": True, "up": True}
            if state not in ("down", "up"):
                raise ValueError("'state' must be 'down', 'up', 'stall' or 'trickle'")
            return {"ok": True, "up": self.link.set_up(state == "up")}
        if name == "status":
            with history.lock:
                return {"ok": True, "link_clients": self.link.client_count(),
                        "records": len(history.records), "queries": history.queries,
                        "pending_replies": len(history.replies),
                        "pending_failures": history.failures}
        raise ValueError("unknown cmd %r" % (name,))


def make_certificate(workdir):
    result = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
         "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", os.path.join(workdir, "key.pem"), "-out", os.path.join(workdir, "cert.pem")],
        stdin=subprocess.DEVNULL, capture_output=True)
    if result.returncode != 0:
        sys.exit("scada_standin: openssl failed:\n" + result.stderr.decode(errors="replace"))


def serve(args):
    workdir = os.path.abspath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    ready = os.path.join(workdir, "ready")
    if os.path.exists(ready):
        os.remove(ready)    # left over from an earlier run
    make_certificate(workdir)
    try:
        server = StandinServer(args.https_port, workdir, args.verbose)
        server.link = Link(server.history, args.link_port, workdir)
    except OSError as error:
        sys.exit("scada_standin: cannot listen on %s: %s" % (HOST, error))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, args=(0.1,), daemon=True).start()
    threading.Thread(target=server.link.serve, daemon=True).start()
    with open(ready + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(ready + ".tmp", ready)

    parent = os.getppid()
    deadline = time.monotonic() + args.duration
    while not stop.wait(0.2):
        if time.monotonic() >= deadline:
            break
        if args.exit_with_parent and os.getppid() != parent:
            break
    os.remove(ready)
    server.shutdown()
    server.server_close()
    server.link.set_up(False)
    return 0


def ctl(argv):
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--https-port", type=int, default=argparse.SUPPRESS)
    parser = argparse.ArgumentParser(prog="scada_standin.py ctl",
                                     description="Send one control command to a running stand-in.")
    parser.add_argument("--https-port", type=int, default=18443)
    sub = parser.add_subparsers(dest="cmd", required=True)
    for name, value_default in (("raise", 1.0), ("clear", 0.0), ("ack", None)):
        p = sub.add_parser(name, parents=[common])
        p.add_argument("id", type=int)
        p.add_argument("--value", type=float, default=value_default)
        p.add_argument("--at", help="event time S.US instead of now")
        if name == "ack":
            p.add_argument("--user", default="operator")
    for name, arg in (("record", "json"), ("reply", "text"), ("push", "text")):
        sub.add_parser(name, parents=[common]).add_argument(arg)
    p = sub.add_parser("records", parents=[common])
    p.add_argument("json")
    p.add_argument("count", type=int)
    sub.add_parser("fail", parents=[common]).add_argument("count", type=int)
    sub.add_parser("link", parents=[common]).add_argument("state", choices=("down", "up", "stall", "trickle"))
    sub.add_parser("status", parents=[common])
    args = parser.parse_args(argv)

    body = {"cmd": args.cmd}
    if args.cmd in ("raise", "clear", "ack"):
        body["id"] = args.id
        if args.value is not None:
            body["value"] = args.value
        if args.at:
            seconds, _, micro = args.at.partition(".")
            body["time"] = [int(seconds), int((micro + "000000")[:6])]
        if args.cmd == "ack":
            body["user"] = args.user
    elif args.cmd in ("record", "records"):
        body["raw"] = args.json
        if args.cmd == "records":
            body["count"] = args.count
    elif args.cmd == "reply":
        body["body"] = args.text
    elif args.cmd == "push":
        body["text"] = args.text
    elif args.cmd == "fail":
        body["count"] = args.count
    elif args.cmd == "link":
        body["state"] = args.state

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = urllib.request.Request(
        "https://%s:%d/control" % (HOST, args.https_port), data=dumps(body).encode(),
        headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            answer = response.read()
    except urllib.error.HTTPError as error:
        answer = error.read()
    except (urllib.error.URLError, OSError) as error:
        print("scada_standin ctl: %s" % error, file=sys.stderr)
        return 1
    print(answer.decode("utf-8", "replace"))
    try:
        return 0 if json.loads(answer).get("ok") else 1
    except (ValueError, AttributeError):
        return 1


def main(argv):
    if argv[:1] == ["ctl"]:
        return ctl(argv[1:])
    parser = argparse.ArgumentParser(
        prog="scada_standin.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="SCADA server stand-in: alarm history over HTTPS and the TCP line link.",
        epilog=USAGE)
    parser.add_argument("--https-port", type=int, default=18443)
    parser.add_argument("--link-port", type=int, default=11010)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--duration", type=float, default=3600,
                        help="stop after this many seconds (default 3600)")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the parent process goes away")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    return serve(parser.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
