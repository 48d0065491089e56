#!/usr/bin/env python3
"""The platform's web service, played on 127.0.0.1 for tests and for local runs.

Run: python3 webservice.py --port 0 --state DIR [--tls-cert CERT.pem --tls-key KEY.pem]
                          [--sso-port 0 --sso-cert CERT.pem --sso-key KEY.pem]
With --port 0 a free port is taken; the port is printed on the first line of standard output. With
--sso-port a second listener serves the same pages over HTTPS (the single-sign-on service's side) from
the same state, so the tickets it issues are good for cmd=login; its port is the second line.

Pages:
  /manager/manager.php   the manager page: cmd=login, loginout, get, query, msg, delete (one widget,
                         or a comma-separated list), set, config, download, agentversion
  /sso/login.php         the sign-on page: username, password, service=fenwo, returntype=TEXT2,
                         client=app, in one of two orders (username, password, service, returntype,
                         client; or username, password, returntype, service, client) ->
                         {"ticket": "ST-...", "tgt", "uid"}; an unknown user gets the ticket
                         "ERR-6101-101", a wrong password "ERR-6101-5", any other query "ERR-6101-1".
                         An account may carry "ssoreply" (an object sent as it is, or a text sent
                         raw, so not JSON) and "ssodelay" (ms before the answer).
  /status/Insert.php     the online-status service: UID, Check, ProductType=102,
                         UserTerminalID="fenwo", ServerTerminalID="fenwo", Status=1,
                         ProductVersion="V", ProductPosition="fenwo", in this order, quotes as they are.
                         Check must be the MD5 (lower-case hex) of "UID,102,fenwo,fenwo,1,V,fenwo,KEY" with
                         the report key ("reportkey" in the state); then the answer is "1" and
                         "online": {UID: {"count", "version"}} in the state counts the report, else "0".
  /mailproxy/mail.php    the mail service: needs a COOKIE header (its value may be empty), answers the
                         mail count ("mailcount" in the state, 0 when absent) as text and counts the
                         request in "mailrequests"
  /files/NAME            DIR/files/NAME as it is
  /blob/N                N bytes of a fixed pattern (byte i is i % 251)
  /release/TAG           lets the requests held by the mode holdTAG go on
  /goto?to=ADDRESS       a redirect (302) to ADDRESS, whatever it is

Misbehaviour on request: a path prefix /_/MODE/ in front of any page, or --misbehave MODE for every
request. Modes: notjson, error, 404, 500, nolength (no Content-Length, the end of the body is the
close), slow (the body in 1024-byte pieces, 20 ms apart), drop (half of the body, then the
connection closes), hang (never answers), empty (a zero-length body), delayN (answers after N ms),
nofenwo (a JSON reply whose object is named "Other" instead of "Fenwo"), holdTAG (answers normally once
/release/TAG has been requested; TAG is letters and digits), endless (a 200 reply without Content-Length
whose body never ends, until the client goes).

State (DIR/state.json, made with a small default set when missing):
  {"accounts": {"alice": {"uid": "1001", "password": "secret"}},
   "tickets": {"ST-test": "1001"},            service tickets accepted by cmd=login
   "widgets": {"1001": [{"wid", "version", "detail", "public_date", "thumbimage", "patch", "type",
                         "context"}]},
   "messages": {"1001": [{"type": "1", "context": "text", "time": 10}]},
   "config": {"1001": ""}, "agentversion": 360,
   "tokens": {"1001": "TOKEN"},                manager tokens in force from the start (optional)
   "reportkey": "KEY16CHARACTERS!", "mailcount": 3}  the report key and the mail count (optional)
A manager command is authorised by the token that cmd=login handed out (Base64 in "tgc") or by its
MD5 digest in lower-case hex, which is what the client sends.
Packages: DIR/packages/WID.fenwo. Every request is appended to DIR/requests.log: the method, the
path with its query, and for a POST a tab and the body (line ends
written as \\r and \\n, passwords masked).
"""

import argparse
import base64
import hashlib
import json
import os
import re
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SAFE_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,128}$")
PATTERN = bytes(i % 251 for i in range(251 * 1024))

DEFAULT_STATE = {
    "accounts": {"alice": {"uid": "1001", "password": "secret"}},
    "tickets": {"ST-test": "1001"},
    "widgets": {
        "1001": [
            {"wid": "clock", "version": "1.0", "detail": "A clock", "public_date": "2008-01-01",
             "thumbimage": "clock.png", "patch": "", "type": "1", "context": ""},
            {"wid": "weather", "version": "2.1", "detail": "Weather", "public_date": "2008-02-01",
             "thumbimage": "weather.png", "patch": "", "type": "1", "context": "city=Oslo"},
        ]
    },
    "messages": {"1001": [{"type": "1", "context": "Welcome", "time": 10}]},
    "config": {"1001": ""},
    "agentversion": 360,
}


def safe_name(name):
    return bool(SAFE_NAME.match(name)) and name not in (".", "..")


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.tokens = {}  # uid -> manager token
        os.makedirs(os.path.join(folder, "packages"), exist_ok=True)
        os.makedirs(os.path.join(folder, "files"), exist_ok=True)
        path = os.path.join(folder, "state.json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                self.data = json.load(f)
        else:
            self.data = json.loads(json.dumps(DEFAULT_STATE))
            self.save()
        self.tokens.update(self.data.get("tokens", {}))

    def save(self):
        path = os.path.join(self.folder, "state.json")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.data, f, indent=1)
        os.replace(tmp, path)

    def log(self, line):
        with self.lock:
            with open(os.path.join(self.folder, "requests.log"), "a", encoding="utf-8") as f:
                f.write(line + "\n")


def reply_header(cmd, uid, **extra):
    body = {"version": "1.0", "cmd": cmd, "uid": uid, "updatetime": int(time.time()) & 0x7FFFFFFF,
            "error": "0", "reason": ""}
    body.update(extra)
    return {"Fenwo": body}


def error_reply(cmd, uid, code, reason):
    return reply_header(cmd, uid, error=str(code), reason=reason)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KeloWebService/1.0"

    def log_message(self, fmt, *args):
        pass

    # -- sending, with the misbehaviour of this request --

    def send_body(self, status, body, content_type="application/json"):
        mode = self.mode
        if isinstance(body, str):
            body = body.encode("utf-8")
        if mode == "404":
            status, body, content_type = 404, b"not found", "text/plain"
        elif mode == "500":
            status, body, content_type = 500, b"server error", "text/plain"
        elif mode == "notjson":
            status, body, content_type = 200, b"<html>this is not json</html>", "text/html"
        elif mode == "empty":
            body = b""
        elif mode == "error" and content_type == "application/json":
            body = json.dumps(error_reply(self.cmd or "", self.uid or "", 1, "forced error")).encode()
        elif mode == "nofenwo" and content_type == "application/json":
            body = json.dumps({"Other": json.loads(body).get("Fenwo", {})}).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Connection", "close")
        if mode != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.close_connection = True
        self.write_body(body)

    def write_body(self, body):
        mode = self.mode
        try:
            if mode == "slow":
                for i in range(0, len(body), 1024):
                    self.wfile.write(body[i:i + 1024])
                    self.wfile.flush()
                    time.sleep(0.02)
            elif mode == "drop":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass

    def send_file(self, path):
        if self.mode not in ("", "nolength"):
            with open(path, "rb") as f:
                return self.send_body(200, f.read(), "application/octet-stream")
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        if self.mode != "nolength":
            self.send_header("Content-Length", str(size))
        self.end_headers()
        self.close_connection = True
        self.wfile.flush()
        try:
            with open(path, "rb") as f:
                self.connection.sendfile(f)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass

    def send_json(self, obj):
        self.send_body(200, json.dumps(obj))

    # -- requests --

    def do_GET(self):
        self.handle_request("GET", b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.handle_request("POST", body)

    def handle_request(self, method, body):
        state = self.server.state
        line = f"{method} {self.path}"
        if method == "POST":
            line += "\t" + body.decode("utf-8", "replace").replace("\r", "\\r").replace("\n", "\\n")
        state.log(re.sub(r"(password=)[^&\t]*", r"\1***", line))
        self.cmd, self.uid = None, None
        self.mode = self.server.misbehave
        path = self.path
        m = re.match(r"^/_/([A-Za-z0-9]+)(/.*)$", path)
        if m:
            self.mode, path = m.group(1), m.group(2)
        if self.mode == "hang":
            return self.hang()
        if self.mode == "endless":
            return self.endless()
        d = re.match(r"^delay(\d+)$", self.mode)
        if d:
            time.sleep(int(d.group(1)) / 1000.0)
            self.mode = ""
        h = re.match(r"^hold([A-Za-z0-9]+)$", self.mode)
        if h:
            gate = self.server.gate(h.group(1))
            deadline = time.time() + 300
            while not gate.wait(0.1) and not self.server.stopping and time.time() < deadline:
                pass
            self.mode = ""
        url = urllib.parse.urlsplit(path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if method == "POST":
            query.update(self.form_fields(body))
        args = {k: v[0] for k, v in query.items()}
        page = url.path
        if page == "/manager/manager.php":
            return self.manager(args)
        if page == "/sso/login.php":
            return self.sso(args, url.query)
        if page == "/status/Insert.php":
            return self.status(url.query)
        if page == "/mailproxy/mail.php":
            return self.mail()
        if page.startswith("/files/"):
            name = page[len("/files/"):]
            full = os.path.join(state.folder, "files", name)
            if safe_name(name) and os.path.isfile(full):
                return self.send_file(full)
            return self.send_body(404, "not found", "text/plain")
        if page == "/goto":
            return self.redirect(args.get("to", ""))
        if page.startswith("/release/") and re.match(r"^[A-Za-z0-9]+$", page[len("/release/"):]):
            self.server.gate(page[len("/release/"):]).set()
            return self.send_body(200, "released", "text/plain")
        if page.startswith("/blob/") and page[len("/blob/"):].isdigit():
            n = int(page[len("/blob/"):])
            data = (PATTERN * (n // len(PATTERN) + 1))[:n]
            return self.send_body(200, data, "application/octet-stream")
        self.send_body(404, "not found", "text/plain")

    def redirect(self, location):
        body = b"moved"
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.write_body(body)

    def form_fields(self, body):
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("multipart/form-data"):
            from email.parser import BytesParser
            from email.policy import HTTP
            msg = BytesParser(policy=HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            fields = {}
            for part in msg.iter_parts():
                name = part.get_param("name", header="content-disposition")
                if name:
                    fields[name] = [part.get_payload(decode=True).decode("utf-8", "replace")]
            return fields
        return urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)

    def endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b'{"Fenwo": {"widgets": [' + b" " * 65536
        deadline = time.time() + 300
        try:
            while time.time() < deadline and not self.server.stopping:
                self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass

    def hang(self):
        # Keeps the connection open without a word until the client goes or the peer stops.
        self.close_connection = True
        self.connection.settimeout(0.2)
        deadline = time.time() + 300
        while time.time() < deadline and not self.server.stopping:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if not readable:
                continue
            try:
                # What a hung request is sent does not matter; an empty read is the client gone.
                if self.connection.recv(1) == b"":
                    return
            except (socket.timeout, ssl.SSLWantReadError):  # a TLS record not yet complete
                continue
            except OSError:
                return

    SSO_ORDERS = (["username", "password", "service", "returntype", "client"],
                  ["username", "password", "returntype", "service", "client"])

    def sso(self, args, query):
        state = self.server.state
        names = [name for name, _ in urllib.parse.parse_qsl(query, keep_blank_values=True)]
        if (names not in self.SSO_ORDERS or args.get("service") != "fenwo" or args.get("returntype") != "TEXT2"
                or args.get("client") != "app"):
            return self.send_json({"ticket": "ERR-6101-1"})
        with state.lock:
            account = state.data["accounts"].get(args.get("username", ""))
            if not account:
                return self.send_json({"ticket": "ERR-6101-101"})
            if account.get("password") != args.get("password"):
                return self.send_json({"ticket": "ERR-6101-5"})
            delay = account.get("ssodelay", 0)
            fixed = account.get("ssoreply")
        if delay:
            time.sleep(delay / 1000.0)
        if isinstance(fixed, str):
            return self.send_body(200, fixed, "text/plain")
        if fixed is not None:
            return self.send_json(fixed)
        with state.lock:
            ticket = "ST-" + secrets.token_hex(12)
            state.data.setdefault("tickets", {})[ticket] = account["uid"]
            state.save()
        self.send_json({"ticket": ticket, "tgt": "TGT-" + secrets.token_hex(12), "uid": account["uid"]})

    STATUS_FIELDS = ["UID", "Check", "ProductType", "UserTerminalID", "ServerTerminalID", "Status",
                     "ProductVersion", "ProductPosition"]

    def status(self, query):
        state = self.server.state
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
        fields = dict(pairs)
        fixed = {"ProductType": "102", "UserTerminalID": '"fenwo"', "ServerTerminalID": '"fenwo"', "Status": "1",
                 "ProductPosition": '"fenwo"'}
        version = fields.get("ProductVersion", "")
        good = ([name for name, _ in pairs] == self.STATUS_FIELDS
                and all(fields.get(k) == v for k, v in fixed.items())
                and len(version) >= 2 and version[0] == '"' and version[-1] == '"')
        if good:
            with state.lock:
                key = state.data.get("reportkey", "")
            uid = fields["UID"]
            line = ",".join([uid, "102", "fenwo", "fenwo", "1", version[1:-1], "fenwo", key])
            good = fields["Check"] == hashlib.md5(line.encode()).hexdigest()
        if good:
            with state.lock:
                entry = state.data.setdefault("online", {}).setdefault(uid, {"count": 0})
                entry["count"] += 1
                entry["version"] = version[1:-1]
                state.save()
        self.send_body(200, "1" if good else "0", "text/plain")

    def mail(self):
        state = self.server.state
        if "COOKIE" not in self.headers:
            return self.send_body(400, "no cookie header", "text/plain")
        with state.lock:
            state.data["mailrequests"] = state.data.get("mailrequests", 0) + 1
            count = state.data.get("mailcount", 0)
            state.save()
        self.send_body(200, str(count), "text/plain")

    def authorised(self, uid, tgc):
        token = self.server.state.tokens.get(uid)
        if not uid or token is None:
            return False
        return tgc in (token, hashlib.md5(token.encode()).hexdigest())

    def manager(self, args):
        state = self.server.state
        cmd = args.get("cmd", "")
        uid = args.get("uid", "")
        self.cmd, self.uid = cmd, uid
        if cmd == "agentversion":
            return self.send_body(200, str(state.data.get("agentversion", -1)), "text/plain")
        if cmd == "login":
            with state.lock:
                owner = state.data.get("tickets", {}).get(args.get("st", ""))
                if owner is None or owner != uid:
                    return self.send_json(error_reply(cmd, uid, 3, "bad service ticket"))
                token = secrets.token_hex(16)
                state.tokens[uid] = token
                config = state.data.get("config", {}).get(uid, "")
            return self.send_json(reply_header(cmd, uid, tgc=base64.b64encode(token.encode()).decode(),
                                               hasUpgrade=0, config=config))
        if not self.authorised(uid, args.get("tgc", "")):
            return self.send_json(error_reply(cmd, uid, 2, "not signed in"))
        with state.lock:
            widgets = state.data.setdefault("widgets", {}).setdefault(uid, [])
            if cmd == "loginout":
                state.tokens.pop(uid, None)
                return self.send_json(reply_header(cmd, uid))
            if cmd == "get":
                items = [{k: w.get(k, "") for k in ("wid", "version", "detail", "public_date", "thumbimage",
                                                     "patch", "type")} for w in widgets]
                return self.send_json(reply_header(cmd, uid, widgets=items))
            if cmd == "query":
                wanted = [w for w in args.get("wid", "").split(",") if w]
                items = [{"wid": w["wid"], "context": w.get("context", "")} for w in widgets if w["wid"] in wanted]
                return self.send_json(reply_header(cmd, uid, widgets=items))
            if cmd == "msg":
                try:
                    since = int(args.get("lasttime", "0"))
                except ValueError:
                    since = 0
                items = [{"type": m.get("type", ""), "context": base64.b64encode(m.get("context", "").encode()).decode()}
                         for m in state.data.get("messages", {}).get(uid, []) if m.get("time", 0) > since]
                return self.send_json(reply_header(cmd, uid, messages=items))
            if cmd == "delete":
                items = []
                for wid in [w for w in args.get("wid", "").split(",") if w]:
                    found = [w for w in widgets if w["wid"] == wid]
                    for w in found:
                        widgets.remove(w)
                    items.append({"wid": wid, "error": "0" if found else "1",
                                  "reason": "" if found else "no such widget"})
                state.save()
                return self.send_json(reply_header(cmd, uid, widgets=items))
            if cmd == "set":
                wid = args.get("wid", "")
                for w in widgets:
                    if w["wid"] == wid:
                        w["context"] = args.get("context", "")
                        state.save()
                        return self.send_json(reply_header(cmd, uid))
                return self.send_json(error_reply(cmd, uid, 1, "no such widget"))
            if cmd == "config":
                state.data.setdefault("config", {})[uid] = args.get("context", "")
                state.save()
                return self.send_json(reply_header(cmd, uid))
        if cmd == "download":
            wid = args.get("wid", "")
            full = os.path.join(state.folder, "packages", wid + ".fenwo")
            if safe_name(wid) and os.path.isfile(full):
                return self.send_file(full)
            return self.send_body(404, "no such package", "text/plain")
        return self.send_json(error_reply(cmd, uid, 9, "unknown command"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    stopping = False

    def gate(self, tag):
        with self.state.lock:
            if not hasattr(self, "gates"):
                self.gates = {}
            return self.gates.setdefault(tag, threading.Event())


def main():
    parser = argparse.ArgumentParser(description="The web service, played on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 takes a free one")
    parser.add_argument("--state", required=True, help="folder of state.json, packages/ and files/")
    parser.add_argument("--misbehave", default="", help="misbehaviour for every request")
    parser.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the certificate's private key (PEM)")
    parser.add_argument("--sso-port", type=int, help="also serve HTTPS on this port (0: a free one)")
    parser.add_argument("--sso-cert", help="certificate of the HTTPS listener (PEM)")
    parser.add_argument("--sso-key", help="its private key (PEM)")
    opts = parser.parse_args()
    state = State(opts.state)
    servers = [make_server(opts.port, opts.tls_cert, opts.tls_key, state, opts.misbehave)]
    if opts.sso_port is not None:
        if not opts.sso_cert:
            parser.error("--sso-port needs --sso-cert and --sso-key")
        servers.append(make_server(opts.sso_port, opts.sso_cert, opts.sso_key, state, opts.misbehave))
    for server in servers:
        print(server.server_address[1], flush=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    try:
        servers[0].serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        for server in servers:
            server.stopping = True
        for server in servers[1:]:
            server.shutdown()
        for server in servers:
            server.server_close()


def make_server(port, cert, key, state, misbehave):
    server = Server(("127.0.0.1", port), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.state = state
    server.misbehave = misbehave
    return server


if __name__ == "__main__":
    sys.exit(main())
