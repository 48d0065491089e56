#!/usr/bin/env python3
"""The message server, played on 127.0.0.1 for tests: LineMessage lines, each followed by a zero byte.

Run: python3 messageserver.py [--login-result N] [--refuse N] [--refuse-msg TEXT] [--token N] [--no-zero]
Prints one line per event on standard output (bytes shown with \\r, \\n, \\0, \\\\ and \\xHH escapes):
  PORT n           listening on 127.0.0.1:n (the first line)
  CONNECTED        a client connected
  RECV bytes       one request as it arrived, up to and including its zero byte
  CLOSED           the client's connection ended
Answers on its own:
  LoginRq, LoginRqST  MsgID=LoginRs&Result=<--login-result, 0>&Token=<--token, 4711>
  UpMsgRq             MsgID=UpMsgRs&Result=R&To=..&Msg=.. with To and Msg as received; R is 1 for the
                      first --refuse requests (0 by default), and for every request whose Msg is
                      --refuse-msg; else 0
  anything else       nothing
Commands on standard input, one per line, for every connected client:
  PUSH TYPE TEXT      MsgID=DownMsg&MsgType=TYPE&Msg=TEXT (TEXT as given, percent-escapes and all)
  RAW BYTES           the bytes as given, with the escapes above turned into bytes, in one write
  SPLIT BYTES         the same bytes one write per byte, 20 ms apart
  FLOOD TYPE N        N lines MsgID=DownMsg&MsgType=TYPE&Msg=<i, 8 digits> (i from 0), as fast as the
                      connection takes them (a misbehaving server)
  STALL               stop reading the connections (the client's writes fill the sockets)
  RESUME              read them again
  CLOSE               close every connection
Each command is confirmed with a line SENT once done.
  EXIT                end
With --no-zero the answers end with their "\\r\\n" only.
"""

import argparse
import os
import selectors
import socket
import sys
import time


def show(data):
    out = []
    for b in data:
        if b == 13:
            out.append("\\r")
        elif b == 10:
            out.append("\\n")
        elif b == 0:
            out.append("\\0")
        elif b == 92:
            out.append("\\\\")
        elif 32 <= b < 127:
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


def unescape(text):
    out = bytearray()
    i = 0
    raw = text.encode("utf-8", "surrogateescape")
    while i < len(raw):
        if raw[i] == 92 and i + 1 < len(raw):
            c = chr(raw[i + 1])
            if c == "r":
                out.append(13)
            elif c == "n":
                out.append(10)
            elif c == "0":
                out.append(0)
            elif c == "\\":
                out.append(92)
            elif c == "x" and i + 3 < len(raw):
                out.append(int(raw[i + 2:i + 4], 16))
                i += 2
            else:
                out.append(raw[i + 1])
            i += 2
            continue
        out.append(raw[i])
        i += 1
    return bytes(out)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def fields(line):
    text = line.rstrip(b"\0").rstrip(b"\r\n").decode("utf-8", "surrogateescape")
    result = {}
    for part in text.split("&"):
        name, _, value = part.partition("=")
        result[name] = value
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--login-result", type=int, default=0)
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--refuse-msg", default=None)
    parser.add_argument("--token", type=int, default=4711)
    parser.add_argument("--no-zero", action="store_true")
    args = parser.parse_args()
    end = b"\r\n" if args.no_zero else b"\r\n\0"
    refusals = [args.refuse]

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    say("PORT %d" % server.getsockname()[1])

    sel = selectors.DefaultSelector()
    sel.register(server, selectors.EVENT_READ, "accept")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    clients = {}

    def drop(conn):
        try:
            sel.unregister(conn)
        except KeyError:
            pass  # stalled
        conn.close()
        del clients[conn]
        say("CLOSED")

    def answer(conn, request):
        f = fields(request)
        msgid = f.get("MsgID", "")
        if msgid in ("LoginRq", "LoginRqST"):
            conn.sendall(("MsgID=LoginRs&Result=%d&Token=%d" % (args.login_result, args.token)).encode() + end)
        elif msgid == "UpMsgRq":
            result = 0
            if refusals[0] > 0:
                refusals[0] -= 1
                result = 1
            elif args.refuse_msg is not None and f.get("Msg") == args.refuse_msg:
                result = 1
            reply = "MsgID=UpMsgRs&Result=%d&To=%s&Msg=%s" % (result, f.get("To", ""), f.get("Msg", ""))
            conn.sendall(reply.encode("utf-8", "surrogateescape") + end)

    pending_stdin = b""
    while True:
        for key, _ in sel.select():
            if key.data == "accept":
                conn, _ = server.accept()
                clients[conn] = b""
                sel.register(conn, selectors.EVENT_READ, "client")
                say("CONNECTED")
            elif key.data == "client":
                conn = key.fileobj
                try:
                    data = conn.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    drop(conn)
                    continue
                buffer = clients[conn] + data
                while b"\0" in buffer:
                    cut = buffer.index(b"\0") + 1
                    request, buffer = buffer[:cut], buffer[cut:]
                    say("RECV " + show(request))
                    try:
                        answer(conn, request)
                    except OSError:
                        pass
                clients[conn] = buffer
            else:
                chunk = os.read(sys.stdin.fileno(), 65536)
                if not chunk:
                    return
                pending_stdin += chunk
                while b"\n" in pending_stdin:
                    line, pending_stdin = pending_stdin.split(b"\n", 1)
                    command, _, rest = line.decode("utf-8", "surrogateescape").partition(" ")
                    if command == "EXIT":
                        return
                    if command in ("STALL", "RESUME"):
                        for conn in clients:
                            if command == "STALL":
                                sel.unregister(conn)
                            else:
                                sel.register(conn, selectors.EVENT_READ, "client")
                        say("SENT")
                        continue
                    if command == "CLOSE":
                        for conn in list(clients):
                            drop(conn)
                        say("SENT")
                        continue
                    if command == "PUSH":
                        kind, _, text = rest.partition(" ")
                        data = ("MsgID=DownMsg&MsgType=%s&Msg=%s" % (kind, text)).encode("utf-8", "surrogateescape") + end
                    elif command == "FLOOD":
                        kind, _, count = rest.partition(" ")
                        data = b"".join(("MsgID=DownMsg&MsgType=%s&Msg=%08d" % (kind, i)).encode() + end
                                        for i in range(int(count)))
                    elif command in ("RAW", "SPLIT"):
                        data = unescape(rest)
                    else:
                        continue
                    for conn in list(clients):
                        try:
                            if command == "FLOOD":
                                # As much in flight as the system allows, so the client always finds more.
                                conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
                            if command == "SPLIT":
                                for i in range(len(data)):
                                    conn.sendall(data[i:i + 1])
                                    time.sleep(0.02)
                            else:
                                conn.sendall(data)
                        except OSError:
                            pass
                    say("SENT")


if __name__ == "__main__":
    main()
