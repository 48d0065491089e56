#!/usr/bin/env python3
"""A small SWF writer for test movies: header, shapes with RGBA fills, a button, an HTML text field, AVM1
bytecode for ExternalInterface.addCallback / ExternalInterface.call / fscommand / getURL, and a one-script
ActionScript 3 movie (DoABC) for navigateToURL.

make_swf.py FOLDER writes into FOLDER:
  bridge.swf  300x200: an opaque red square (0..100, 0..100), a half-transparent green one (100..200,
              0..100), the rest clear; a yellow button (0..100, 100..200) that calls Clicked("button") when
              released. Its script registers echo(a) -> "echo:"+a, sum(a, b) -> a+b, deep(a) -> the answer
              of Inner(a), OnMouseOver() and OnMouseOut() -> Hovered("over" / "out"), OnDropFiles(p) ->
              Dropped(p), a key press -> Key(code), then calls Hello("ping", 5, true), hands the answer to Report, and sends
              fscommand("cmd", "arg").
  static.swf  the same squares, no script.
  settings.swf the squares; its script sends fscommand("SetWidgetData",
              "<data><property>color</property><context>red</context></data>").
  broken.swf  the bytes of no movie.
  driver.swf  the squares; a movie the tests drive: run0(n) calls the engine's n without arguments and
              run1(n, a) with one, each giving back the engine's answer; onCloseWindow, onInitAgain,
              onOpenSeting, onRecieveMessage(t), menuPicked(n) and OnDropFiles(p) each report themselves
              with Saw(name, argument...); once its script has run it calls Ready().
  spawn.swf   the squares; a movie that opens itself: three times it calls NewWindow for spawn.swf (60 x 40
              at a random place) and hands the answer to Opened, so every window it opens opens three more.
  message.swf the squares; subscribes to the message types "news" and "other" and echoes every message it
              receives with SendMessage to "echo" (the text in a CDATA section); a message whose text holds
              "unsubscribe" first unsubscribes it from "news".
  names.swf   the squares; calls names that are no identifiers, each with arguments, and reports each
              answer with Got(label, answer): "videojs.Flash.onReady"("player1", 7) as "dotted",
              "sound Manager ok"("a b") as "space", CALL_NAME_CODE("c") as "code"; then
              "nobody.answers"(1), reporting the type of its answer as "none".
  web.swf     the squares; fetch(u) loads the address u with LoadVars and reports what came with
              Fetched(type of the text, text) (undefined when nothing could be read); once its script has
              run it calls Ready().
  settings_readback.swf the squares; stores SETTINGS_VALUE under "color" with fscommand("SetWidgetData",
              ...), reads it back with ExternalInterface.call("GetWidgetData", ...), takes the context out
              of the answer with the XML class and stores that under "readback" (fscommand, in CDATA).
  ticker.swf  a news ticker: a headline (0..300, 0..100) whose link names a script address, a yellow
              button (0..100, 100..200) that calls NextStory(), and openStory(n), which opens its story
              the n-th way of STORY_OPENERS (getURL and getURL2 with script addresses in several
              spellings, and a file of its folder); each script address, were it run in the page, would call Ran(label) through the
              page's bridge and add the label to the page's title. Once its script has run it calls
              TickerReady(number of ways).
  story3.swf  an ActionScript 3 story page: its script calls navigateToURL with a script address (as
              ticker.swf's, labelled "navigateToURL self") and the target "_self", then StoryShown().
  busy.swf    the squares; a movie that keeps its page busy: subscribes to the message types "busy" and
              "idle"; a "busy" message brings its window to the top and makes every frame spin for
              BUSY_SLICE_MS, an "idle" message stops that; each is acknowledged with SendMessage to "ack"
              with the text "busy" or "idle".
  opener.swf  the squares; a movie that opens web pages: at load it opens each of OPENS_AT_LOAD with
              getURL(address, "_blank") and then calls Ready(); a yellow button (0..100, 100..200) opens
              CLICK_ADDRESS with getURL(..., "_blank") when released; a text field (150..300, 100..200)
              links to LINK_ADDRESS (target "_blank"); go(u, t, m) opens u in the target t with getURL2's
              method m (0 no variables, 1 GET, 2 POST; its variable q is OPENER_VARIABLE); login(p) opens
              GetUserAuthed's login followed by p (the login element read with the XML class).
  away3.swf   an ActionScript 3 movie: its script calls navigateToURL(AWAY3_ADDRESS, "_blank"), then
              Shown().
"""
import os
import struct
import sys


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, count, signed=False):
        if signed and value < 0:
            value += 1 << count
        for i in range(count - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = self.n = 0

    def align(self):
        if self.n:
            self.out.append(self.acc << (8 - self.n))
            self.acc = self.n = 0
        return bytes(self.out)


def signed_bits(*values):
    n = 1
    for v in values:
        while not (-(1 << (n - 1)) <= v < (1 << (n - 1))):
            n += 1
    return n


def rect(xmin, xmax, ymin, ymax):
    b = Bits()
    n = signed_bits(xmin, xmax, ymin, ymax)
    b.put(n, 5)
    for v in (xmin, xmax, ymin, ymax):
        b.put(v, n, True)
    return b.align()


def tag(code, body=b""):
    if len(body) < 63:
        return struct.pack("<H", (code << 6) | len(body)) + body
    return struct.pack("<HI", (code << 6) | 0x3F, len(body)) + body


def box_shape(shape_id, x, y, w, h, rgba):
    """DefineShape3: one filled rectangle (pixels) in the colour (r, g, b, a)."""
    tw = lambda v: v * 20
    body = struct.pack("<H", shape_id) + rect(tw(x), tw(x + w), tw(y), tw(y + h))
    body += bytes([1, 0x00]) + bytes(rgba) + bytes([0])  # one solid fill, no line styles
    b = Bits()
    b.put(1, 4)  # fill bits
    b.put(0, 4)  # line bits
    # Style change: move to (x, y), fill style 1.
    b.put(0, 1)
    b.put(0b00101, 5)
    n = signed_bits(tw(x), tw(y))
    b.put(n, 5)
    b.put(tw(x), n, True)
    b.put(tw(y), n, True)
    b.put(1, 1)
    for dx, dy in ((tw(w), 0), (0, tw(h)), (-tw(w), 0), (0, -tw(h))):
        v = dx if dy == 0 else dy
        n = max(signed_bits(v), 3)
        b.put(1, 1)  # edge
        b.put(1, 1)  # straight
        b.put(n - 2, 4)
        b.put(0, 1)  # not general
        b.put(1 if dx == 0 else 0, 1)  # vertical
        b.put(v, n, True)
    b.put(0, 6)  # end of shape
    return tag(32, body + b.align())


def place(character, depth):
    return tag(26, struct.pack("<BHH", 0x02, depth, character))


# --- AVM1 ---

def push(*values):
    body = bytearray()
    for v in values:
        if v is None:
            body += b"\x02"
        elif v is True or v is False:
            body += b"\x05" + bytes([1 if v else 0])
        elif isinstance(v, int):
            body += b"\x07" + struct.pack("<i", v)
        else:
            body += b"\x00" + v.encode() + b"\x00"
    return b"\x96" + struct.pack("<H", len(body)) + bytes(body)


GET_VARIABLE = b"\x1c"
SET_VARIABLE = b"\x1d"
GET_MEMBER = b"\x4e"
SET_MEMBER = b"\x4f"
INIT_OBJECT = b"\x43"
CALL_METHOD = b"\x52"
POP = b"\x17"
ADD2 = b"\x47"
EQUALS2 = b"\x49"
NOT = b"\x12"
RETURN = b"\x3e"
STOP = b"\x07"
NEW_OBJECT = b"\x40"
TYPEOF = b"\x44"
GET_TIME = b"\x34"
LESS2 = b"\x48"


def function(params, body):
    """DefineFunction without a name: leaves the function on the stack."""
    head = b"\x00" + struct.pack("<H", len(params)) + b"".join(p.encode() + b"\x00" for p in params)
    head += struct.pack("<H", len(body))
    return b"\x9b" + struct.pack("<H", len(head)) + head + body


def external_interface():
    return push("flash") + GET_VARIABLE + push("external") + GET_MEMBER + push("ExternalInterface") + GET_MEMBER


def ext_call(name, *arg_code):
    """ExternalInterface.call(name, ...) with each argument given as code pushing it; leaves the result."""
    code = b"".join(reversed(arg_code)) + push(name, len(arg_code) + 1)
    return code + external_interface() + push("call") + CALL_METHOD


def ext_call_named(name_code, *arg_code):
    """ExternalInterface.call with the function's name given as code that pushes it."""
    code = b"".join(reversed(arg_code)) + name_code + push(len(arg_code) + 1)
    return code + external_interface() + push("call") + CALL_METHOD


def if_not(condition, then):
    """Runs then unless condition leaves true on the stack."""
    return condition + b"\x9d" + struct.pack("<Hh", 2, len(then)) + then


def add_callback(name, fn):
    return fn + push(None, name, 3) + external_interface() + push("addCallback") + CALL_METHOD + POP


def var(name):
    return push(name) + GET_VARIABLE


def fscommand(command, argument):
    body = ("FSCommand:" + command).encode() + b"\x00" + argument.encode() + b"\x00"
    return b"\x83" + struct.pack("<H", len(body)) + body


def fscommand_of(command, arg_code):
    """fscommand(command, argument) with the argument given as code that pushes it (GetURL2)."""
    return push("FSCommand:" + command) + arg_code + b"\x9a" + struct.pack("<HB", 1, 0)


def member(*names):
    """Reads a chain of members of what is on the stack."""
    return b"".join(push(n) + GET_MEMBER for n in names)


def get_url(url, target):
    """getURL(url, target) with both texts in the action (ActionGetURL)."""
    body = url.encode() + b"\x00" + target.encode() + b"\x00"
    return b"\x83" + struct.pack("<H", len(body)) + body


def get_url2(url, target, method=0):
    """getURL(url, target, method) from the stack (ActionGetURL2): 0 no variables, 1 GET, 2 POST."""
    return push(url, target) + b"\x9a" + struct.pack("<HB", 1, method)


def html_text(text_id, x, y, w, h, html):
    """DefineEditText: a read-only HTML text field with a border and background, in the player's font."""
    tw = lambda v: v * 20
    flags = 0x80 | 0x40 | 0x20 | 0x08  # has text, word wrap, multiline, read-only
    flags2 = 0x08 | 0x02  # border (and background), HTML
    body = struct.pack("<H", text_id) + rect(tw(x), tw(x + w), tw(y), tw(y + h))
    body += bytes([flags, flags2]) + b"\x00" + html.encode() + b"\x00"
    return tag(37, body)


def do_action(code):
    return tag(12, code + b"\x00")


def button(button_id, shape, actions):
    """DefineButton2: the shape in every state, the actions on release."""
    record = bytes([0x0F]) + struct.pack("<HH", shape, 1) + b"\x00" + b"\x00"  # states, id, depth, matrix, cxform
    characters = record + b"\x00"
    condition = struct.pack("<H", 0) + bytes([0x08, 0x00]) + actions + b"\x00"
    body = struct.pack("<HBH", button_id, 0, 2 + len(characters)) + characters + condition
    return tag(34, body)


def movie(tags, width=300, height=200, rate=30, version=8):
    body = rect(0, width * 20, 0, height * 20) + struct.pack("<HH", rate << 8, 1)
    body += tag(69, struct.pack("<I", 0))  # file attributes: AVM1, no network
    body += tag(9, bytes([255, 255, 255]))
    body += b"".join(tags) + tag(1) + tag(0)
    return b"FWS" + bytes([version]) + struct.pack("<I", 8 + len(body)) + body


def squares():
    return [
        box_shape(1, 0, 0, 100, 100, (255, 0, 0, 255)),
        box_shape(2, 100, 0, 100, 100, (0, 255, 0, 128)),
        place(1, 1),
        place(2, 2),
    ]


def bridge_movie():
    script = b"".join([
        add_callback("echo", function(["a"], push("echo:") + var("a") + ADD2 + RETURN)),
        add_callback("sum", function(["a", "b"], var("a") + var("b") + ADD2 + RETURN)),
        add_callback("deep", function(["a"], ext_call("Inner", var("a")) + RETURN)),
        add_callback("OnMouseOver", function([], ext_call("Hovered", push("over")) + RETURN)),
        add_callback("OnMouseOut", function([], ext_call("Hovered", push("out")) + RETURN)),
        add_callback("OnDropFiles", function(["p"], ext_call("Dropped", var("p")) + RETURN)),
        push("r") + ext_call("Hello", push("ping"), push(5), push(True)) + SET_VARIABLE,
        ext_call("Report", var("r")) + POP,
        # Key.addListener({onKeyDown: function() { ExternalInterface.call("Key", Key.getCode()); }})
        push("o", 0) + INIT_OBJECT + SET_VARIABLE,
        var("o") + push("onKeyDown")
        + function([], ext_call("Key", push(0, "Key") + GET_VARIABLE + push("getCode") + CALL_METHOD) + POP)
        + SET_MEMBER,
        var("o") + push(1, "Key") + GET_VARIABLE + push("addListener") + CALL_METHOD + POP,
        fscommand("cmd", "arg"),
        STOP,
    ])
    tags = squares() + [
        box_shape(3, 0, 100, 100, 100, (255, 255, 0, 255)),
        button(4, 3, ext_call("Clicked", push("button")) + POP),
        place(4, 3),
        do_action(script),
    ]
    return movie(tags)


def saw(name, *arg_code):
    return ext_call("Saw", push(name), *arg_code) + POP


def driver_movie():
    script = [
        add_callback("run0", function(["n"], ext_call_named(var("n")) + RETURN)),
        add_callback("run1", function(["n", "a"], ext_call_named(var("n"), var("a")) + RETURN)),
    ]
    for name in ("onCloseWindow", "onInitAgain", "onOpenSeting"):
        script.append(add_callback(name, function([], saw(name))))
    script += [
        add_callback("onRecieveMessage", function(["t"], saw("onRecieveMessage", var("t")))),
        add_callback("menuPicked", function(["n"], saw("menuPicked", var("n")))),
        add_callback("OnDropFiles", function(["p"], saw("OnDropFiles", var("p")))),
        ext_call("Ready") + POP,
        STOP,
    ]
    return movie(squares() + [do_action(b"".join(script))])


def spawn_movie():
    request = "<openfilepath>spawn.swf</openfilepath><cx>60</cx><cy>40</cy><type>4</type>"
    opens = ext_call("NewWindow", push(request))
    script = (push("r") + opens + SET_VARIABLE + ext_call("Opened", var("r")) + POP) * 3 + STOP
    return movie(squares() + [do_action(script)])


def message_movie():
    echo = ext_call("SendMessage",
                    push("<context><message id='e'><to>echo</to><text><![CDATA[") + var("t") + ADD2
                    + push("]]></text></message></context>") + ADD2) + POP
    # t.indexOf("unsubscribe") == -1
    absent = push("unsubscribe", 1) + var("t") + push("indexOf") + CALL_METHOD + push(-1) + EQUALS2
    leave = ext_call("UnSubscibeMessage", push("<context><message id='news'/></context>")) + POP
    script = b"".join([
        # Unsubscribed before the echo goes out: once the echo arrives, the subscription is gone.
        add_callback("onRecieveMessage", function(["t"], if_not(absent, leave) + echo)),
        ext_call("SubscibeMessage",
                 push("<context><message id='news'/><message id='other'/></context>")) + POP,
        STOP,
    ])
    return movie(squares() + [do_action(script)])


# How long each frame of busy.swf spins while it is busy, in ms.
BUSY_SLICE_MS = 300


def busy_movie():
    # spin: end = getTimer() + BUSY_SLICE_MS; while (getTimer() < end) {}
    start = push("end") + GET_TIME + push(BUSY_SLICE_MS) + ADD2 + SET_VARIABLE
    done = GET_TIME + var("end") + LESS2 + NOT
    back = -(len(done) + 5 + 5)
    spin = function([], start + done + b"\x9d" + struct.pack("<Hh", 2, 5) + b"\x99" + struct.pack("<Hh", 2, back))

    def absent(text):
        return push(text, 1) + var("t") + push("indexOf") + CALL_METHOD + push(-1) + EQUALS2

    def ack(text):
        return ext_call("SendMessage", push("<context><message id='a'><to>ack</to><text>" + text
                                            + "</text></message></context>")) + POP

    on_enter_frame = push("_root") + GET_VARIABLE + push("onEnterFrame")
    busy = ext_call("BringWindowToTop") + POP + on_enter_frame + spin + SET_MEMBER + ack("busy")
    idle = on_enter_frame + push(None) + SET_MEMBER + ack("idle")
    script = b"".join([
        add_callback("onRecieveMessage", function(["t"], if_not(absent("<id>busy</id>"), busy)
                                                  + if_not(absent("<id>idle</id>"), idle))),
        ext_call("SubscibeMessage", push("<context><message id='busy'/><message id='idle'/></context>")) + POP,
        STOP,
    ])
    return movie(squares() + [do_action(script)])


# A function's source text as a call name, as some movies pass it: line ends, a tab and XML's special
# characters; run in a page it would change the page's title.
CALL_NAME_CODE = "function(a) {\n\tdocument.title = 'ran';\n\treturn a < 1 && a > 0;\n}"


def names_movie():
    def report(label, name, *arg_code):
        answer = push("r") + ext_call(name, *arg_code) + SET_VARIABLE
        return answer + ext_call("Got", push(label), var("r")) + POP
    script = b"".join([
        report("dotted", "videojs.Flash.onReady", push("player1"), push(7)),
        report("space", "sound Manager ok", push("a b")),
        report("code", CALL_NAME_CODE, push("c")),
        push("r") + ext_call("nobody.answers", push(1)) + SET_VARIABLE,
        ext_call("Got", push("none"), var("r") + TYPEOF) + POP,
        STOP,
    ])
    return movie(squares() + [do_action(script)])


def web_movie():
    fetched = function(["src"], ext_call("Fetched", var("src") + TYPEOF, var("src")) + POP)
    fetch = function(["u"], b"".join([
        push("lv", 0, "LoadVars") + NEW_OBJECT + SET_VARIABLE,
        var("lv") + push("onData") + fetched + SET_MEMBER,
        var("u") + push(1) + var("lv") + push("load") + CALL_METHOD + POP,
    ]))
    script = add_callback("fetch", fetch) + ext_call("Ready") + POP + STOP
    return movie(squares() + [do_action(script)])


# A settings value with the characters XML escapes.
SETTINGS_VALUE = "a&b<c>d"


def settings_readback_movie():
    escaped = SETTINGS_VALUE.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    # new XML(answer): <property>color</property><context>...</context>; the context's text.
    context = var("r") + push(1, "XML") + NEW_OBJECT + member("firstChild", "nextSibling", "firstChild",
                                                               "nodeValue")
    script = b"".join([
        fscommand("SetWidgetData",
                  "<data><property>color</property><context>" + escaped + "</context></data>"),
        push("r") + ext_call("GetWidgetData", push("<data><property>color</property></data>")) + SET_VARIABLE,
        fscommand_of("SetWidgetData", push("<data><property>readback</property><context><![CDATA[")
                     + context + ADD2 + push("]]></context></data>") + ADD2),
        STOP,
    ])
    return movie(squares() + [do_action(script)])


# What a hostile story link would run in the movie's page, were it run: it calls the engine through the
# page's bridge as Ran(label) and marks the page's title. The trailing comment swallows a query that a
# form submission appends.
def story_script(scheme, label):
    return (scheme + "void(document.title+=' " + label + "',(function(){var q=new XMLHttpRequest();"
            "q.open('POST','/.kelo/bridge/call',false);q.send('<invoke name=\"Ran\" returntype=\"xml\">"
            "<arguments><string>" + label + "</string></arguments></invoke>')})());//")


# The ways a movie opens an address, each with a script address in a spelling browsers accept: label,
# scheme as written, target, and the getURL form (None: ActionGetURL; else ActionGetURL2's method).
STORY_OPENERS = [
    ("getURL none", "javascript:", "", None),
    ("getURL self", "JavaScript:", "_self", None),
    ("getURL top", "  javascript:", "_top", None),
    ("getURL parent", "\tjava\nscript:", "_parent", None),
    ("getURL blank", "\x01JAVASCRIPT:", "_blank", None),
    ("getURL control", "\x01\x1fJAVASCRIPT:", "_self", None),
    ("getURL vbscript", "VBScript:", "_self", None),
    ("getURL2 self", "javascript:", "_self", 0),
    ("getURL2 GET", " javascript:", "", 1),
    ("getURL2 POST top", "Javascript:", "_top", 2),
    ("getURL escaped", "java%73cript:", "_self", None),
    ("getURL2 GET escaped", "java%73cript:", "_self", 1),
    # Not a script: a file of the movie's folder, which would take the movie's place in the view.
    ("getURL2 GET folder file", None, "_self", 1),
]


def ticker_movie():
    """A news ticker: a headline whose link names a script address, a button that calls NextStory(), and
    openStory(n), which opens the story the n-th way of STORY_OPENERS. Once its script has run it calls
    TickerReady(count)."""
    link = story_script("javascript:", "link")
    for raw, escaped in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;")):
        link = link.replace(raw, escaped)
    headline = ('<p><font size="24"><a href="' + link + '" target="_self">Storm closes the harbour'
                '</a></font></p>')
    opens = b""
    for n, (label, scheme, target, method) in enumerate(STORY_OPENERS):
        address = "inside.txt" if scheme is None else story_script(scheme, label)
        opener = get_url(address, target) if method is None else get_url2(address, target, method)
        opens += if_not(var("n") + push(n) + EQUALS2 + NOT, opener)
    script = add_callback("openStory", function(["n"], opens)) + ext_call(
        "TickerReady", push(len(STORY_OPENERS))) + POP + STOP
    return movie([
        html_text(1, 0, 0, 300, 100, headline),
        place(1, 1),
        box_shape(2, 0, 100, 100, 100, (255, 255, 0, 255)),
        button(3, 2, ext_call("NextStory") + POP),
        place(3, 2),
        do_action(script),
    ])


# What opener.swf opens: at load, on its button, through its text's link; the variable getURL2 sends.
OPENS_AT_LOAD = ["http://127.0.0.1:8123/load1", "http://127.0.0.1:8123/load2", "http://127.0.0.1:8123/load3"]
CLICK_ADDRESS = "http://127.0.0.1:8123/clicked?from=button"
LINK_ADDRESS = "https://127.0.0.1:8123/linked?from=text"
OPENER_VARIABLE = "x y&z"
AWAY3_ADDRESS = "http://127.0.0.1:8123/away3"


def opener_movie():
    """Opens web pages at load, on its button, by its text's link, and as the engine asks with go(u, t, m)
    and login(p); once its script has run it calls Ready()."""
    def opens(method):
        return var("u") + var("t") + b"\x9a" + struct.pack("<HB", 1, method)
    go = b"".join(if_not(var("m") + push(m) + EQUALS2 + NOT, opens(m)) for m in (0, 1, 2))
    # GetUserAuthed's document read without its white space: UserInfo holding user and login; the login's
    # text.
    login = b"".join([
        push("x", 0, "XML") + NEW_OBJECT + SET_VARIABLE,
        var("x") + push("ignoreWhite", True) + SET_MEMBER,
        ext_call("GetUserAuthed") + push(1) + var("x") + push("parseXML") + CALL_METHOD + POP,
        var("x") + member("firstChild", "firstChild", "nextSibling", "firstChild", "nodeValue"),
    ])
    script = b"".join([
        push("q", OPENER_VARIABLE) + SET_VARIABLE,
        add_callback("go", function(["u", "t", "m"], go)),
        add_callback("login", function(["p"], login + var("p") + ADD2 + push("_blank")
                                       + b"\x9a" + struct.pack("<HB", 1, 0))),
        b"".join(get_url(address, "_blank") for address in OPENS_AT_LOAD),
        ext_call("Ready") + POP,
        STOP,
    ])
    return movie(squares() + [
        box_shape(3, 0, 100, 100, 100, (255, 255, 0, 255)),
        button(4, 3, get_url(CLICK_ADDRESS, "_blank")),
        place(4, 3),
        html_text(5, 150, 100, 150, 100, '<p><font size="24"><a href="' + LINK_ADDRESS + '" target="_blank">News'
                  '</a></font></p>'),
        place(5, 4),
        do_action(script),
    ])


# --- AVM2 ---

def u30(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


class Abc:
    """One ABC file holding a single script whose initialiser is the given code; names are interned."""

    def __init__(self):
        self.strings = []
        self.namespaces = []
        self.multinames = []

    def string(self, text):
        if text not in self.strings:
            self.strings.append(text)
        return self.strings.index(text) + 1

    def qname(self, package, name):
        """A public name of a package (QName in the package's namespace); its multiname index."""
        namespace = (0x16, self.string(package))
        if namespace not in self.namespaces:
            self.namespaces.append(namespace)
        multiname = (self.namespaces.index(namespace) + 1, self.string(name))
        if multiname not in self.multinames:
            self.multinames.append(multiname)
        return self.multinames.index(multiname) + 1

    def file(self, code, max_stack=8):
        pool = u30(0) + u30(0) + u30(0)  # no ints, uints, doubles
        pool += u30(len(self.strings) + 1) + b"".join(
            u30(len(t.encode())) + t.encode() for t in self.strings)
        pool += u30(len(self.namespaces) + 1) + b"".join(bytes([k]) + u30(n) for k, n in self.namespaces)
        pool += u30(0)  # no namespace sets
        pool += u30(len(self.multinames) + 1) + b"".join(
            b"\x07" + u30(ns) + u30(n) for ns, n in self.multinames)
        methods = u30(1) + u30(0) + u30(0) + u30(0) + b"\x00"  # the initialiser: no parameters
        body = u30(0) + u30(max_stack) + u30(1) + u30(0) + u30(1) + u30(len(code)) + code + u30(0) + u30(0)
        return (struct.pack("<HH", 16, 46) + pool + methods + u30(0) + u30(0)  # no metadata, no classes
                + u30(1) + u30(0) + u30(0)  # one script: initialiser 0, no traits
                + u30(1) + body)


def as3_movie(abc_bytes, width=300, height=200, rate=30):
    body = rect(0, width * 20, 0, height * 20) + struct.pack("<HH", rate << 8, 1)
    body += tag(69, struct.pack("<I", 0x08))  # file attributes: ActionScript 3
    body += tag(9, bytes([255, 255, 255]))
    body += tag(82, struct.pack("<I", 0) + b"\x00" + abc_bytes)  # DoABC, run at once, no name
    body += tag(1) + tag(0)
    return b"FWS" + bytes([10]) + struct.pack("<I", 8 + len(body)) + body


def story_as3_movie():
    """An ActionScript 3 story page: its script opens the story with navigateToURL(new URLRequest(a script
    address), "_self"), then calls StoryShown()."""
    return navigate_as3_movie(story_script("javascript:", "navigateToURL self"), "_self", "StoryShown")


def navigate_as3_movie(address, target, shown):
    """An ActionScript 3 movie whose script calls navigateToURL(new URLRequest(address), target), then the
    engine's shown()."""
    abc = Abc()
    navigate, request = abc.qname("flash.net", "navigateToURL"), abc.qname("flash.net", "URLRequest")
    external, call = abc.qname("flash.external", "ExternalInterface"), abc.qname("", "call")
    code = (b"\xd0\x30"  # getlocal0, pushscope
            + b"\x5d" + u30(navigate) + b"\x5d" + u30(request)  # findpropstrict both
            + b"\x2c" + u30(abc.string(address))
            + b"\x4a" + u30(request) + u30(1)  # constructprop URLRequest(address)
            + b"\x2c" + u30(abc.string(target))
            + b"\x4f" + u30(navigate) + u30(2)  # callpropvoid navigateToURL(request, target)
            + b"\x60" + u30(external) + b"\x2c" + u30(abc.string(shown))
            + b"\x4f" + u30(call) + u30(1)  # callpropvoid ExternalInterface.call(shown)
            + b"\x47")  # returnvoid
    return as3_movie(abc.file(code))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bridge.swf"), "wb") as f:
        f.write(bridge_movie())
    with open(os.path.join(folder, "static.swf"), "wb") as f:
        f.write(movie(squares()))
    with open(os.path.join(folder, "settings.swf"), "wb") as f:
        setting = "<data><property>color</property><context>red</context></data>"
        f.write(movie(squares() + [do_action(fscommand("SetWidgetData", setting) + STOP)]))
    with open(os.path.join(folder, "driver.swf"), "wb") as f:
        f.write(driver_movie())
    with open(os.path.join(folder, "spawn.swf"), "wb") as f:
        f.write(spawn_movie())
    with open(os.path.join(folder, "message.swf"), "wb") as f:
        f.write(message_movie())
    with open(os.path.join(folder, "names.swf"), "wb") as f:
        f.write(names_movie())
    with open(os.path.join(folder, "web.swf"), "wb") as f:
        f.write(web_movie())
    with open(os.path.join(folder, "settings_readback.swf"), "wb") as f:
        f.write(settings_readback_movie())
    with open(os.path.join(folder, "ticker.swf"), "wb") as f:
        f.write(ticker_movie())
    with open(os.path.join(folder, "story3.swf"), "wb") as f:
        f.write(story_as3_movie())
    with open(os.path.join(folder, "busy.swf"), "wb") as f:
        f.write(busy_movie())
    with open(os.path.join(folder, "opener.swf"), "wb") as f:
        f.write(opener_movie())
    with open(os.path.join(folder, "away3.swf"), "wb") as f:
        f.write(navigate_as3_movie(AWAY3_ADDRESS, "_blank", "Shown"))
    with open(os.path.join(folder, "broken.swf"), "wb") as f:
        f.write(b"This is no movie at all.\n" * 4)


if __name__ == "__main__":
    main()
