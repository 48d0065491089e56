#!/usr/bin/env python3
"""The update host, played on 127.0.0.1 for tests and benchmarks: it publishes the update description
and serves the packages, with HTTP Range support, and misbehaves on request.

Run: python3 updatehost.py --port 0 --root DIR
The port is printed on the first line of standard output.

What it serves (GET only):
  the description path (DIR/description.json "path", default /download/Fenwo2/Update.xml)
                         the description rendered from DIR/description.json (read at each request)
  any other path         DIR/files/<path> as it is; Range "bytes=S-" and "bytes=S-E" give 206 with
                         Content-Range, a start at or past the end gives 416 with "bytes */LENGTH"

DIR/description.json:
  {"path": "/download/Fenwo2/Update.xml",
   "fields": {"update_code": "361", "module": "4", ...},   elements of <update>, in this order
   "hints": [{"patchfrom": "0", "patchto": "1", "content": "a\\nb"}],
   "key": "KEY.pem",           an Ed25519 private key (PEM): mainfile_sig and patchfile_sig are made with
                               it (the openssl program) unless "fields" names them
   "body": "..."}              served as it is instead of a rendered description
  mainfile_md5 / patchfile_md5 (upper-case hex) are computed from the files that mainfile / patchfile name
  on this host (for a split package, named by its first part "x.exe1-3", from the parts joined), unless
  "fields" names them; a field whose value is null is left out. The signature covers the statement
  "KeloFenwo update package\\nmodule=M\\nupdate_code=B\\ntype=T\\nmain_ver=V\\npatch_ver=P\\n"
  "file=main|patch\\nsha256=HEX\\n"; "signed": {"type": "2", ...} signs other values than those published
  (a genuine signature whose description was changed on the way).

Misbehaviour on request: a path prefix /_/MODE/ in front of any path. Modes:
  norange       ignores Range (always 200 with the whole file)
  dropN         sends the headers and N bytes of the body, then closes the connection
  dropfirstN    dropN for the first request of this path only
  wrong         sends a wrong body of the right length (every byte changed)
  badrange      answers a Range request with a range that starts at 0
  nolength      200 without Content-Length; the end of the body is the close
  404           not found
  slowN         the body in 32 KiB pieces, N ms apart
  stallN        sends the first N bytes of the whole answer (status line and headers included), then
                sends nothing more and keeps the connection open until the client closes it (120 s at most)
  hugeN         answers with a body of N MiB (a description's start, then blanks), made while it is sent;
                Range "bytes=S-" gives 206 with the rest of it
  hugeNdropM    hugeN that closes the connection after M bytes of the body

Every request is appended to DIR/requests.log twice: when it arrives, and once it is answered (so a test
can wait until every request that arrived has been answered):
  > GET PATH
  GET PATH range=RANGE|- status=CODE sent=BODY_BYTES
"""

import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SPLIT = re.compile(r"^(.*\.[^./]{3})(\d+)-(\d+)$")
PIECE = 32768


class Host:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.files = os.path.join(self.root, "files")
        self.lock = threading.Lock()
        self.seen = {}

    def first_time(self, key):
        with self.lock:
            count = self.seen.get(key, 0)
            self.seen[key] = count + 1
            return count == 0

    def log(self, line):
        with self.lock:
            with open(os.path.join(self.root, "requests.log"), "a") as f:
                f.write(line + "\n")

    def file_path(self, path):
        """The file under files/ that an address path names, or None."""
        relative = path.lstrip("/")
        full = os.path.abspath(os.path.join(self.files, relative))
        if not full.startswith(self.files + os.sep) or not os.path.isfile(full):
            return None
        return full

    def package_bytes(self, url):
        """The bytes a package address stands for (a split package's parts joined), or None."""
        path = re.sub(r"^http://[^/]*", "", url)
        path = re.sub(r"^/_/[^/]+", "", path)
        match = SPLIT.match(path)
        if match:
            stem, first, last = match.group(1), int(match.group(2)), int(match.group(3))
            width = len(match.group(3))
            data = b""
            for k in range(first, last + 1):
                part = self.file_path("%s%s-%s" % (stem, str(k).zfill(width), match.group(3)))
                if part is None:
                    return None
                with open(part, "rb") as f:
                    data += f.read()
            return data
        full = self.file_path(path)
        if full is None:
            return None
        with open(full, "rb") as f:
            return f.read()

    def description(self):
        with open(os.path.join(self.root, "description.json")) as f:
            spec = json.load(f)
        if "body" in spec:
            return spec.get("path", "/download/Fenwo2/Update.xml"), spec["body"].encode("utf-8")
        fields = dict(spec.get("fields", {}))
        key = spec.get("key")
        for which in ("main", "patch"):
            url = fields.get(which + "file") or ""
            data = self.package_bytes(url) if url else None
            if data is None:
                continue
            if (which + "file_md5") not in fields:
                fields[which + "file_md5"] = hashlib.md5(data).hexdigest().upper()
            if key and (which + "file_sig") not in fields:
                signed = dict(fields)
                signed.update(spec.get("signed", {}))
                statement = statement_for(signed, which, hashlib.sha256(data).hexdigest())
                fields[which + "file_sig"] = sign(key, statement.encode("utf-8"))
        out = ['<?xml version="1.0" encoding="utf-8"?>', "<update>"]
        for name, value in fields.items():
            if value is not None:
                out.append("<%s>%s</%s>" % (name, escape(str(value)), name))
        for hint in spec.get("hints", []):
            out.append("<hint>" + "".join("<%s>%s</%s>" % (n, escape(str(hint[n])), n)
                                          for n in ("patchfrom", "patchto", "content") if n in hint) + "</hint>")
        out.append("</update>")
        return spec.get("path", "/download/Fenwo2/Update.xml"), ("\r\n".join(out) + "\r\n").encode("utf-8")


def statement_for(fields, which, sha256_hex):
    """The text the publisher signs for a package: every field that decides what runs and when."""
    return ("KeloFenwo update package\nmodule=%s\nupdate_code=%s\ntype=%s\nmain_ver=%s\npatch_ver=%s\n"
            "file=%s\nsha256=%s\n") % (
        fields.get("module", ""), fields.get("update_code", ""), fields.get("type", ""),
        fields.get("main_ver", ""), fields.get("patch_ver", ""), which, sha256_hex)


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def sign(key, message):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(message)
        name = f.name
    try:
        raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", name],
                             check=True, capture_output=True).stdout
    finally:
        os.unlink(name)
    return base64.b64encode(raw).decode("ascii")


def make_handler(host):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path, mode = self.path, ""
            match = re.match(r"^/_/([^/]+)(/.*)$", path)
            if match:
                mode, path = match.group(1), match.group(2)
            range_header = self.headers.get("Range")
            host.log("> GET %s" % self.path)
            status, sent = self.answer(path, mode, range_header)
            host.log("GET %s range=%s status=%d sent=%d" % (self.path, range_header or "-", status, sent))

        def answer(self, path, mode, range_header):
            if mode == "404":
                return self.plain(404, b"not found")
            huge = re.match(r"^huge(\d+)(?:drop(\d+))?$", mode)
            if huge:
                return self.huge(int(huge.group(1)) << 20, range_header,
                                 int(huge.group(2)) if huge.group(2) else None)
            description_path, description = host.description() if os.path.exists(
                os.path.join(host.root, "description.json")) else (None, None)
            if path == description_path:
                data = description
            else:
                full = host.file_path(path)
                if full is None:
                    return self.plain(404, b"not found")
                with open(full, "rb") as f:
                    data = f.read()
            length = len(data)
            start, end = 0, length - 1
            status = 200
            if range_header and mode != "norange":
                m = re.match(r"^bytes=(\d+)-(\d*)$", range_header.strip())
                if m:
                    start = int(m.group(1))
                    if start >= length:
                        self.send_response(416)
                        self.send_header("Content-Range", "bytes */%d" % length)
                        self.send_header("Content-Length", "0")
                        self.send_header("Connection", "close")
                        self.end_headers()
                        return 416, 0
                    if m.group(2):
                        end = min(int(m.group(2)), length - 1)
                    status = 206
                    if mode == "badrange":
                        start = 0
            body = data[start:end + 1]
            if mode == "wrong":
                body = bytes(b ^ 0x5A for b in body)
            stall = re.match(r"^stall(\d+)$", mode)
            if stall:
                return self.stall(status, start, end, length, body, int(stall.group(1)))
            self.send_response(status)
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, length))
            if mode != "nolength":
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            limit = len(body)
            drop = re.match(r"^drop(first)?(\d+)$", mode)
            if drop and (not drop.group(1) or host.first_time(self.path)):
                limit = min(limit, int(drop.group(2)))
            pause = re.match(r"^slow(\d+)$", mode)
            sent = 0
            try:
                while sent < limit:
                    piece = body[sent:min(limit, sent + PIECE * 8 if not pause else sent + PIECE)]
                    self.connection.sendall(piece)
                    sent += len(piece)
                    if pause:
                        time.sleep(int(pause.group(1)) / 1000.0)
            except OSError:
                pass
            self.close_connection = True
            return status, sent

        def stall(self, status, start, end, length, body, count):
            head = "HTTP/1.1 %d %s\r\n" % (status, "OK" if status == 200 else "Partial Content")
            if status == 206:
                head += "Content-Range: bytes %d-%d/%d\r\n" % (start, end, length)
            head += "Content-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" % len(body)
            whole = head.encode("ascii") + body
            part = whole[:count]
            try:
                self.connection.sendall(part)
                self.connection.settimeout(1.0)
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    try:
                        if not self.connection.recv(4096):
                            break
                    except TimeoutError:
                        continue
            except OSError:
                pass
            self.close_connection = True
            return status, max(0, len(part) - len(head))

        def huge(self, size, range_header, limit):
            start, status = 0, 200
            m = re.match(r"^bytes=(\d+)-$", (range_header or "").strip())
            if m:
                start, status = int(m.group(1)), 206
                if start >= size:
                    return self.plain(416, b"", {"Content-Range": "bytes */%d" % size})
            self.send_response(status)
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            self.send_header("Content-Length", str(size - start))
            self.send_header("Content-Type", "application/xml")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            end = size if limit is None else min(size, start + limit)
            head = b'<?xml version="1.0"?>\r\n<update>'
            blank = b" " * PIECE
            at = start
            try:
                while at < end:
                    piece = (head + blank)[:PIECE] if at == 0 else blank
                    piece = piece[:end - at]
                    self.connection.sendall(piece)
                    at += len(piece)
            except OSError:
                pass
            self.close_connection = True
            return status, at - start

        def plain(self, status, text, headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(text)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(text)
            self.close_connection = True
            return status, len(text)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    os.makedirs(os.path.join(args.root, "files"), exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(Host(args.root)))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
