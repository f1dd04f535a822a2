#!/usr/bin/env python3
"""The organisation's platform, as the tests see it.

One process, Python standard library only. It serves:

* the platform API over HTTPS on 127.0.0.1 (a free port), with the test PKI made by
  make_pki.sh: the server presents server.pem and checks client certificates against ca.pem;
* a plain-HTTP control API on 127.0.0.1 (another free port) through which a test resets the
  fake, scripts replies, sets fault rules, reads the recorded requests and reads or writes the
  routes' state.

Start:  fake_platform.py --pki DIR
It prints one line on standard output once both ports listen:
    READY {"api_port": N, "control_port": M, "pid": P}
and runs until it is killed or until its standard input reaches end of file (so it never
outlives the test program that started it, even one that crashed).

Client certificates
-------------------
The server always asks for a client certificate and refuses one that the test CA did not sign.
What happens without one depends on the mode (POST /control/config {"client_cert": MODE}):
    "http"       (default) the request is recorded and answered 403 {"error": ...}
    "handshake"  the TLS handshake fails: nothing is recorded
    "off"        the request is served like any other
The mode applies to connections accepted after the change; a kept-alive connection keeps the
mode it was accepted under. A refused handshake (a certificate the test CA did not sign, or none
in "handshake" mode) ends as POST /control/config {"refusal": HOW} says:
    "read"       (default) the client's request is read, then the connection is closed: the
                 client reads the server's alert
    "reset"      the connection is reset at once, as servers that do not wait do: the client
                 often never reads the alert

How a request is served
-----------------------
1. It is read whole (Content-Length or chunked body; "Expect: 100-continue" is answered) and
   recorded: seq, connection, method, target (raw), path, query, headers (in order, raw),
   body_b64 (raw bytes), client_cn (subject CN of the client certificate, or null).
2. The client-certificate check of the mode above.
3. Fault rules, in the order they were added: the first rule that matches and has uses left
   is used (and one use is spent).
4. Otherwise, or when the rule says "pass", the route of ROUTES that matches answers.
5. The reply is delivered as the rule (or the scripted queue item) says.

Rules (POST /control/rules)
---------------------------
    {"match": MATCH, "action": ACTION, "times": N}     times: 1 when absent, null = always
MATCH: {"method": "GET"} (optional, any method when absent) and at most one of
    "path": exact path (no query), "prefix": path prefix, "regex": Python regex that must
    match the whole path.  {} matches every API request.
ACTION: a reply (status, body) and/or how it is delivered:
    "status": 503, "json": {...} | "body": "text" | "body_b64": "...",
    "headers": [["X-Data-Trace", "{...}"], ...]   (added to the route's reply when passing)
    "kind": "reply" (default when a status or a body is given), "pass" (the route answers,
            with the delivery below), "close" (no reply: the connection is closed after the
            request), "reset" (TCP reset: SO_LINGER 0), "partial" (Content-Length of the
            whole body, then only part of it and a close)
    "delay_head_ms": wait before the head is sent
    "delay_body_ms": the head and "split_at" bytes of the body (default half) are sent, then
            this wait, then the rest
    "partial_bytes": bytes of the body sent by "partial" (default half, always fewer than
            the Content-Length)
    "hold": NAME  the reply is made (the route has answered, its state changes are done), then
            kept until POST /control/release {"name": NAME}; a test starts the request, waits
            for it with POST /control/wait-held, does what must happen meanwhile, then releases
    "hold_before": NAME  as "hold", but the request is kept before the route acts on it: what
            the test does meanwhile happens before the request's changes
Several rules with "times": 1 on the same match form a queue of scripted replies for it.

Handshake failures (POST /control/handshake-failures {"count": N}, null = always): the next N
TLS connections are answered with a fatal handshake_failure alert after their ClientHello.

Scripted queues (POST /control/queue/NAME {"items": [...]}), consumed one item per request:
    chat    POST /v1/chat/completions. An item is either a reply as in ACTION (when it has a
            "status", "json", "body" or "body_b64" member) or a model reply from which the
            chat-completion object is built:
              {"content": "text" | null | [parts], "tool_calls": [CALL, ...],
               "finish_reason": "stop" | "length" | ... | null, "reasoning_content": "...",
               "message": {...} (the message verbatim, replaces the members above),
               "usage": {...}}
            CALL: {"id": "call_1", "name": "read_text_file", "arguments": {...} or "text"}:
            an object is written as JSON text; a string is sent as it is (cut arguments).
            finish_reason defaults to "tool_calls" with tool calls, "stop" otherwise.
            "{latest_source}" in a text content becomes "S{n}", n the highest source marker
            that begins a line ("[S{n}] ") of the request's tool messages, so a scripted
            answer can cite what the tools really returned (left as it is without one).
            Delivery members of ACTION (kind "close"/"reset"/"partial", delays) apply too.
    search  GET /v1/search   items are replies as in ACTION, or a bare {"kind": "close"} or
    fetch   GET /v1/fetch    {"kind": "reset"} (the connection is cut, nothing is sent)
An empty queue answers 500 {"error": "fake platform: no scripted reply left for NAME"}.

POST /v1/embeddings answers deterministic vectors: state["embeddings"][text] when pinned,
otherwise a unit vector of state["embedding_dim"] float32 numbers seeded by SHA-256 of the
text (the same on every run and machine).

Control API (plain HTTP, JSON bodies, errors as 400 {"error": ...})
    POST   /control/reset                 rules, queues, records, state and config to defaults
    POST   /control/rules                 add a rule, answers {"id": n}
    POST   /control/queue/NAME            append items to a queue
    POST   /control/handshake-failures    {"count": n | null}
    POST   /control/config                {"client_cert": "http" | "handshake" | "off",
                                           "refusal": "read" | "reset"} (either or both)
    POST   /control/token                 {"username": u} creates the user when missing and
                                          answers {"token": t} valid like a signed-in one
    POST   /control/wait-held             {"name": n, "count": c (default 1), "timeout_ms": t
                                          (default 20000)}: waits until c replies held under
                                          that name have been reached (released ones count),
                                          answers {"held": k}
    POST   /control/release               {"name": n}: held replies of that name go out, and
                                          later ones are no longer held
    GET    /control/requests              {"requests": [...], "connections": n,
                                           "handshakes_failed": n}
    GET    /control/state                 the routes' state
    PUT    /control/state                 replaces it
    PATCH  /control/state                 JSON merge patch (RFC 7386)

Adding a route
--------------
Write one function and decorate it:

    @route("GET", "/sessions/{session_id}/conversations", auth=True)
    def list_conversations(req):
        convs = req.state.setdefault("conversations", {}).get(req.params["session_id"], [])
        return json_reply(200, convs)

`req` holds method, path, query (dict of lists), params (path segments, percent-decoded),
headers, body (bytes), json() (the body parsed, or None), state (the shared dict; handlers run
under the state lock, so they may read and write it freely) and user (the user name for
auth=True routes, whose bearer token was checked first). Return json_reply(status, value),
text_reply(status, text) or Reply(...). Keep what a route stores JSON-serialisable so the
control API can read and write it.
"""

import argparse
import base64
import copy
import hashlib
import http
import json
import math
import os
import re
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse

MAX_HEAD = 64 * 1024
MAX_BODY = 256 * 1024 * 1024
IDLE_TIMEOUT_S = 60
HEX_DIGITS = re.compile(rb"[0-9A-Fa-f]{1,16}")
DECIMAL_DIGITS = re.compile(r"[0-9]{1,20}")


# --- Replies ------------------------------------------------------------------------------

class Reply:
    def __init__(self, status=200, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body
        self.headers = list(headers or [])
        self.delivery = None  # set by scripted queue items
        if content_type and not any(n.lower() == "content-type" for n, _ in self.headers):
            self.headers.insert(0, ("Content-Type", content_type))


def dump_json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def json_reply(status, value, headers=None):
    return Reply(status, dump_json(value), headers, "application/json")


def text_reply(status, text, headers=None):
    return Reply(status, text.encode("utf-8"), headers, "text/plain; charset=utf-8")


def error_reply(status, message):
    return json_reply(status, {"error": message})


class Refused(Exception):
    """Raised by the lookups that open a route: the route answers `reply` and goes no further."""

    def __init__(self, reply):
        super().__init__(reply.status)
        self.reply = reply


class ControlError(Exception):
    """A malformed control request; answered 400 with its message."""


REPLY_KEYS = ("status", "json", "body", "body_b64")
DELIVERY_KINDS = ("reply", "pass", "close", "reset", "partial")


def _nonneg_int(spec, key):
    v = spec.get(key)
    if v is None:
        return None
    if not isinstance(v, int) or isinstance(v, bool) or v < 0:
        raise ControlError(f"{key} must be a non-negative integer")
    return v


def _headers_of(spec):
    raw = spec.get("headers", [])
    if isinstance(raw, dict):
        raw = list(raw.items())
    out = []
    for item in raw:
        if (not isinstance(item, (list, tuple)) or len(item) != 2
                or not all(isinstance(x, str) for x in item)):
            raise ControlError("headers must be [name, value] pairs of strings")
        name, value = item
        if not name or any(c in name + value for c in "\r\n\0") or ":" in name:
            raise ControlError(f"header {name!r} cannot be sent as it is")
        out.append((name, value))
    return out


def reply_from_spec(spec):
    """The Reply that a rule or queue item describes, or None when it describes none."""
    if not any(k in spec for k in REPLY_KEYS):
        return None
    status = spec.get("status", 200)
    if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 999:
        raise ControlError("status must be an integer from 100 to 999")
    headers = _headers_of(spec)
    if "json" in spec:
        return json_reply(status, spec["json"], headers)
    if "body_b64" in spec:
        try:
            body = base64.b64decode(spec["body_b64"], validate=True)
        except (ValueError, TypeError) as e:
            raise ControlError(f"body_b64: {e}")
        return Reply(status, body, headers)
    body = spec.get("body", "")
    if not isinstance(body, str):
        raise ControlError("body must be a string (use json for a JSON value)")
    return Reply(status, body.encode("utf-8"), headers)


class Delivery:
    """How a reply travels: the kind and the delays of an action."""

    def __init__(self, spec=None):
        spec = spec or {}
        kind = spec.get("kind")
        if kind is None:
            kind = "reply" if any(k in spec for k in REPLY_KEYS) else "pass"
        if kind not in DELIVERY_KINDS:
            raise ControlError(f"unknown kind {kind!r}")
        self.kind = kind
        self.delay_head_ms = _nonneg_int(spec, "delay_head_ms") or 0
        self.delay_body_ms = _nonneg_int(spec, "delay_body_ms") or 0
        self.split_at = _nonneg_int(spec, "split_at")
        self.partial_bytes = _nonneg_int(spec, "partial_bytes")
        # Without a reply of its own, "headers" are added to the route's reply.
        has_reply = any(k in spec for k in REPLY_KEYS)
        self.extra_headers = [] if has_reply else _headers_of(spec)
        self.hold = spec.get("hold")
        if self.hold is not None and (not isinstance(self.hold, str) or not self.hold):
            raise ControlError("hold must be a non-empty string")
        self.hold_before = spec.get("hold_before")
        if self.hold_before is not None and (
                not isinstance(self.hold_before, str) or not self.hold_before):
            raise ControlError("hold_before must be a non-empty string")


class Action:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ControlError("action must be an object")
        self.reply = reply_from_spec(spec)
        self.delivery = Delivery(spec)
        if self.delivery.kind == "reply" and self.reply is None:
            raise ControlError("kind reply needs a status or a body")


# --- Matching ------------------------------------------------------------------------------

class Match:
    def __init__(self, spec):
        if not isinstance(spec, dict):
            raise ControlError("match must be an object")
        self.method = spec.get("method")
        if self.method is not None and not isinstance(self.method, str):
            raise ControlError("match.method must be a string")
        given = [k for k in ("path", "prefix", "regex") if k in spec]
        if len(given) > 1:
            raise ControlError("match takes at most one of path, prefix, regex")
        self.kind = given[0] if given else None
        self.value = spec.get(self.kind) if self.kind else None
        if self.kind and not isinstance(self.value, str):
            raise ControlError(f"match.{self.kind} must be a string")
        if self.kind == "regex":
            try:
                self.pattern = re.compile(self.value)
            except re.error as e:
                raise ControlError(f"match.regex: {e}")

    def matches(self, method, path):
        if self.method is not None and self.method != method:
            return False
        if self.kind == "path":
            return path == self.value
        if self.kind == "prefix":
            return path.startswith(self.value)
        if self.kind == "regex":
            return self.pattern.fullmatch(path) is not None
        return True


class Rule:
    def __init__(self, rule_id, spec):
        if not isinstance(spec, dict):
            raise ControlError("a rule must be an object")
        self.id = rule_id
        self.match = Match(spec.get("match", {}))
        self.action = Action(spec.get("action", {}))
        times = spec.get("times", 1)
        if times is not None and (not isinstance(times, int) or isinstance(times, bool)
                                  or times < 1):
            raise ControlError("times must be a positive integer or null")
        self.left = times  # None: always


# --- Shared state --------------------------------------------------------------------------

def initial_state():
    return {
        "users": {},             # name -> {"password": ..., other public members}
        "tokens": {},            # token -> {"username": ..., "expires_at": float}
        "token_lifetime_s": 43200,
        "embedding_dim": 16,
        "embeddings": {},        # text -> pinned vector
    }


class Fake:
    def __init__(self):
        self.lock = threading.RLock()  # routes take queue items while holding it
        self.holds = threading.Condition(self.lock)
        self.connections = 0
        self.reset()

    def reset(self):
        with self.lock:
            self.state = initial_state()
            self.rules = []
            self.next_rule_id = 1
            self.queues = {}
            self.records = []
            self.next_seq = 1
            self.client_cert = "http"
            self.refusal = "read"
            self.handshake_failures = 0   # None: always
            self.handshakes_failed = 0
            # Held replies: name -> replies that reached the hold, and the released names. A
            # reset lets go of every reply still held by an earlier test.
            self.held = {}
            self.released = set()
            self.hold_epoch = getattr(self, "hold_epoch", 0) + 1
            self.holds.notify_all()
            self.bodies = {}

    def changing(self):
        """Called, lock held, before anything that may change the state: the bodies kept by
        json_body are written again from then on."""
        self.bodies = {}

    def json_body(self, value):
        """The JSON body of `value`, lock held; kept until the state may change, for the long
        values that are read again and again (a benchmark's conversation of several megabytes
        takes longer to write than to send)."""
        kept = self.bodies.get(id(value))
        if kept is None or kept[0] is not value:
            kept = (value, dump_json(value))
            self.bodies[id(value)] = kept
        return kept[1]

    HOLD_LIMIT_S = 120  # a reply nobody releases goes out in the end

    def hold(self, name):
        """Keeps the caller (a reply about to go out) until `name` is released."""
        with self.lock:
            epoch = self.hold_epoch
            self.held[name] = self.held.get(name, 0) + 1
            self.holds.notify_all()
            self.holds.wait_for(
                lambda: name in self.released or self.hold_epoch != epoch, self.HOLD_LIMIT_S)

    def wait_held(self, name, count, timeout_s):
        with self.lock:
            self.holds.wait_for(lambda: self.held.get(name, 0) >= count, timeout_s)
            return self.held.get(name, 0)

    def release(self, name):
        with self.lock:
            self.released.add(name)
            self.holds.notify_all()

    def take_handshake_failure(self):
        with self.lock:
            if self.handshake_failures is None:
                self.handshakes_failed += 1
                return True
            if self.handshake_failures > 0:
                self.handshake_failures -= 1
                self.handshakes_failed += 1
                return True
            return False

    def record(self, conn_id, req, client_cn):
        with self.lock:
            entry = {
                "seq": self.next_seq,
                "connection": conn_id,
                "method": req.method,
                "target": req.target,
                "path": req.path,
                "query": req.raw_query,
                "headers": [[n, v] for n, v in req.headers],
                "body_b64": base64.b64encode(req.body).decode("ascii"),
                "client_cn": client_cn,
            }
            self.next_seq += 1
            self.records.append(entry)

    def take_rule(self, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.left == 0 or not rule.match.matches(method, path):
                    continue
                if rule.left is not None:
                    rule.left -= 1
                return rule.action
        return None

    def take_queue_item(self, name):
        with self.lock:
            q = self.queues.get(name)
            if not q:
                return None
            return q.pop(0)


FAKE = Fake()


# --- HTTP/1.1 framing ----------------------------------------------------------------------

class BadRequest(Exception):
    pass


class Closed(Exception):
    pass


class Conn:
    """Buffered reading over a socket (plain or TLS)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _recv(self, size=65536):
        data = self.sock.recv(size)
        if not data:
            raise Closed()
        return data

    def read_until(self, marker, limit):
        start = 0
        while True:
            i = self.buf.find(marker, start)
            if i >= 0:
                out, self.buf = self.buf[:i], self.buf[i + len(marker):]
                return out
            if len(self.buf) > limit:
                raise BadRequest("head too large")
            start = max(0, len(self.buf) - len(marker) + 1)
            self.buf += self._recv()

    def read_exact(self, n):
        parts, have = [self.buf], len(self.buf)
        while have < n:
            data = self._recv(min(1 << 20, max(65536, n - have)))
            parts.append(data)
            have += len(data)
        joined = b"".join(parts)
        out, self.buf = joined[:n], joined[n:]
        return out


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers
        self.body = body
        path, _, query = target.partition("?")
        self.path = path
        self.raw_query = query if "?" in target else None
        self.query = urllib.parse.parse_qs(query, keep_blank_values=True)
        self.params = {}
        self.state = None
        self.user = None

    def header(self, name):
        name = name.lower()
        for n, v in self.headers:
            if n.lower() == name:
                return v
        return None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def wants_close(self):
        conn = (self.header("Connection") or "").lower()
        if self.version == "HTTP/1.0":
            return "keep-alive" not in conn
        return "close" in conn


def read_request(conn):
    """One request, or None when the peer closed between requests."""
    try:
        head = conn.read_until(b"\r\n\r\n", MAX_HEAD)
    except Closed:
        return None
    # Header bytes are kept as they came (latin-1 maps each byte to one code point).
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        raise BadRequest("bad request line")
    method, target, version = parts
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        if line[0] in " \t" or ":" not in line:
            raise BadRequest("bad header line")
        name, _, value = line.partition(":")
        headers.append((name, value.strip(" \t")))
    req = Request(method, target, version, headers, b"")
    if (req.header("Expect") or "").lower() == "100-continue":
        conn.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    te = (req.header("Transfer-Encoding") or "").lower()
    if te:
        if te != "chunked":
            raise BadRequest("unsupported transfer encoding")
        body = b""
        while True:
            size_line = conn.read_until(b"\r\n", 1024).split(b";")[0].strip()
            if not HEX_DIGITS.fullmatch(size_line):
                raise BadRequest("bad chunk size")
            size = int(size_line, 16)
            if size == 0:
                while conn.read_until(b"\r\n", MAX_HEAD):
                    pass  # trailers
                break
            if len(body) + size > MAX_BODY:
                raise BadRequest("body too large")
            body += conn.read_exact(size)
            conn.read_exact(2)
        req.body = body
    else:
        length = req.header("Content-Length")
        if length is not None:
            if not DECIMAL_DIGITS.fullmatch(length) or int(length) > MAX_BODY:
                raise BadRequest("bad Content-Length")
            req.body = conn.read_exact(int(length))
    return req


def reason_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


def reply_head(reply, close):
    lines = [f"HTTP/1.1 {reply.status} {reason_phrase(reply.status)}"]
    names = {n.lower() for n, _ in reply.headers}
    for n, v in reply.headers:
        lines.append(f"{n}: {v}")
    if "content-length" not in names:
        lines.append(f"Content-Length: {len(reply.body)}")
    if close and "connection" not in names:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")


def sleep_ms(ms):
    if ms:
        time.sleep(ms / 1000.0)


def close_quietly(sock, tls_notify=True):
    """Ends a connection cleanly: close_notify for TLS (bounded wait), then FIN."""
    try:
        if tls_notify and isinstance(sock, ssl.SSLSocket):
            sock.settimeout(1.0)
            sock = sock.unwrap()
    except (OSError, ValueError):
        pass
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def reset_connection(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def deliver(sock, reply, delivery, close_after):
    """Sends `reply` as `delivery` says. Answers whether the connection stays open."""
    if getattr(delivery, "hold", None):
        FAKE.hold(delivery.hold)
    sleep_ms(delivery.delay_head_ms)
    if delivery.kind == "close":
        close_quietly(sock)
        return False
    if delivery.kind == "reset":
        reset_connection(sock)
        return False
    reply.headers.extend(delivery.extra_headers)
    body = reply.body
    if delivery.kind == "partial":
        declared = max(len(body), 1)
        sent = delivery.partial_bytes
        if sent is None:
            sent = len(body) // 2
        sent = min(sent, declared - 1)
        reply.headers = [(n, v) for n, v in reply.headers if n.lower() != "content-length"]
        reply.headers.append(("Content-Length", str(declared)))
        sock.sendall(reply_head(reply, close=False) + body[:sent])
        close_quietly(sock)
        return False
    head = reply_head(reply, close_after)
    if delivery.delay_body_ms:
        split = delivery.split_at if delivery.split_at is not None else len(body) // 2
        split = min(split, len(body))
        sock.sendall(head + body[:split])
        sleep_ms(delivery.delay_body_ms)
        sock.sendall(body[split:])
    else:
        sock.sendall(head + body)
    if close_after:
        close_quietly(sock)
        return False
    return True


# --- Routes --------------------------------------------------------------------------------

ROUTES = []


class Route:
    def __init__(self, method, template, handler, auth):
        self.method = method
        self.template = template
        self.handler = handler
        self.auth = auth
        pattern = ""
        self.names = []
        for seg in template.strip("/").split("/"):
            if seg.startswith("{") and seg.endswith("}"):
                self.names.append(seg[1:-1])
                pattern += "/([^/]+)"
            else:
                pattern += "/" + re.escape(seg)
        self.regex = re.compile(pattern or "/")

    def match_path(self, path):
        m = self.regex.fullmatch(path)
        if not m:
            return None
        return {n: urllib.parse.unquote(v) for n, v in zip(self.names, m.groups())}


def route(method, template, auth=False):
    def register(fn):
        ROUTES.append(Route(method, template, fn, auth))
        return fn
    return register


def bearer_user(req):
    """The user name of a valid bearer token, or None."""
    value = req.header("Authorization") or ""
    if not value.startswith("Bearer "):
        return None
    entry = req.state["tokens"].get(value[len("Bearer "):])
    if not isinstance(entry, dict):
        return None
    expires = entry.get("expires_at")
    if isinstance(expires, (int, float)) and expires <= time.time():
        return None
    return entry.get("username")


def issue_token(state, username):
    token = secrets.token_urlsafe(24)
    expires = time.time() + float(state.get("token_lifetime_s", 43200))
    state["tokens"][token] = {"username": username, "expires_at": expires}
    return token, expires


def dispatch(req):
    allowed = False
    for r in ROUTES:
        params = r.match_path(req.path)
        if params is None:
            continue
        if r.method != req.method:
            allowed = True
            continue
        with FAKE.lock:
            if req.method != "GET":
                FAKE.changing()
            req.state = FAKE.state
            req.params = params
            if r.auth:
                req.user = bearer_user(req)
                if req.user is None:
                    return error_reply(401, "invalid or missing token")
            try:
                return r.handler(req)
            except Refused as refused:
                return refused.reply
    if allowed:
        return error_reply(405, "method not allowed")
    return error_reply(404, "not found")


@route("POST", "/auth/login")
def auth_login(req):
    body = req.json()
    if (not isinstance(body, dict) or not isinstance(body.get("username"), str)
            or not isinstance(body.get("password"), str)):
        return error_reply(400, "username and password required")
    # The platform knows user names regardless of letter case and answers its own spelling.
    users = req.state["users"]
    typed = body["username"]
    name = typed if typed in users else next(
        (n for n in users if n.casefold() == typed.casefold()), None)
    user = users.get(name) if name is not None else None
    password = user.get("password") if isinstance(user, dict) else None
    if not isinstance(password, str) or not secrets.compare_digest(
            password.encode("utf-8"), body["password"].encode("utf-8")):
        return error_reply(401, "identifiants invalides")
    token, expires = issue_token(req.state, name)
    return json_reply(200, {"token": token, "expires_at": expires, "username": name})


@route("GET", "/account", auth=True)
def account(req):
    user = req.state["users"].get(req.user)
    if not isinstance(user, dict):
        return error_reply(401, "unknown user")
    public = {k: v for k, v in user.items() if k != "password"}
    public["username"] = req.user
    return json_reply(200, public)


def _body_strings(req, *names):
    """The named string members of a JSON object body, or None when one is missing."""
    body = req.json()
    if not isinstance(body, dict):
        return None
    values = [body.get(n) for n in names]
    if not all(isinstance(v, str) for v in values):
        return None
    return values


@route("POST", "/auth/logout")
def auth_logout(req):
    # The token is revoked when it is known; the reply names where the browser ends the
    # portal's own session when the state says so (state["end_session_url"]).
    value = req.header("Authorization") or ""
    if value.startswith("Bearer "):
        req.state["tokens"].pop(value[len("Bearer "):], None)
    reply = {}
    if "end_session_url" in req.state:
        reply["end_session_url"] = req.state["end_session_url"]
    return json_reply(200, reply)


@route("GET", "/auth/config")
def auth_config(req):
    # state["auth_config"] is answered as it stands; by default the password form only.
    return json_reply(200, req.state.get("auth_config", {"legacy_password": True, "oidc": False}))


def _b64url_sha256(text):
    digest = hashlib.sha256(text.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


@route("GET", "/portal/start")
def portal_start(req):
    # The organisation's portal: signs in state["portal_user"] at once and sends the browser
    # back to the desktop's loopback port with the state it was given and a one-off code tied
    # to the PKCE challenge.
    def one(name):
        values = req.query.get(name)
        return values[-1] if values else None
    port, state, challenge = one("port"), one("state"), one("code_challenge")
    user = req.state.get("portal_user")
    if one("client") != "desktop" or not port or not port.isdigit() or not state or not challenge:
        return error_reply(400, "portal: client, port, state and code_challenge required")
    if not isinstance(user, str):
        return error_reply(403, "portal: nobody signs in (state portal_user)")
    code = secrets.token_urlsafe(16)
    req.state.setdefault("oidc_codes", {})[code] = {"username": user, "code_challenge": challenge}
    location = "http://127.0.0.1:%s/callback?state=%s&code=%s" % (
        port, urllib.parse.quote(state, safe=""), code)
    return Reply(302, b"", [("Location", location)])


@route("POST", "/auth/oidc/exchange")
def oidc_exchange(req):
    values = _body_strings(req, "code", "code_verifier")
    if values is None:
        return error_reply(400, "code and code_verifier required")
    code, verifier = values
    grant = req.state.setdefault("oidc_codes", {}).pop(code, None)  # one use only
    if not isinstance(grant, dict):
        return error_reply(401, "unknown or used code")
    if _b64url_sha256(verifier) != grant.get("code_challenge"):
        return error_reply(400, "invalid_grant: code_verifier does not match")
    token, expires = issue_token(req.state, grant["username"])
    return json_reply(200, {"token": token, "expires_at": expires, "username": grant["username"]})


@route("POST", "/account/email", auth=True)
def account_email(req):
    # The code that "was mailed" is state["email_code"] (default "123456").
    values = _body_strings(req, "email")
    if values is None or "@" not in values[0]:
        return error_reply(400, "adresse e-mail invalide")
    pending = req.state.setdefault("email_pending", {})
    pending[req.user] = {"email": values[0], "code": req.state.get("email_code", "123456")}
    return json_reply(200, {"sent": True, "email": values[0]})


@route("POST", "/account/email/verify", auth=True)
def account_email_verify(req):
    values = _body_strings(req, "code")
    pending = req.state.setdefault("email_pending", {}).get(req.user)
    if values is None or not isinstance(pending, dict) or values[0] != pending.get("code"):
        return error_reply(400, "code invalide")
    user = req.state["users"].setdefault(req.user, {})
    user["email"] = pending["email"]
    user["needs_email"] = False
    del req.state["email_pending"][req.user]
    return Reply(200, b"")  # a success without a body


@route("POST", "/account/password", auth=True)
def account_password(req):
    values = _body_strings(req, "current_password", "new_password")
    if values is None:
        return error_reply(400, "current_password and new_password required")
    current, new = values
    user = req.state["users"].get(req.user)
    stored = user.get("password") if isinstance(user, dict) else None
    if not isinstance(stored, str) or not secrets.compare_digest(
            stored.encode("utf-8"), current.encode("utf-8")):
        return error_reply(403, "mot de passe actuel incorrect")
    user["password"] = new
    return json_reply(200, {"ok": True})


# The account-key envelope of each user: state["key_envelopes"][user] = the envelope object as
# uploaded. GET answers 404 while the user has none; POST creates it (409 when one exists);
# PUT replaces it (or creates it).
def own_value(req, store, missing):
    """The signed-in user's entry of state[store]; refused with 404 `missing` when absent."""
    value = req.state.get(store, {}).get(req.user)
    if value is None:
        raise Refused(error_reply(404, missing))
    return value


@route("GET", "/account/key", auth=True)
def account_key_get(req):
    envelope = own_value(req, "key_envelopes", "aucune enveloppe de clé pour ce compte")
    return json_reply(200, {"envelope": envelope})


def store_key_envelope(req, replace):
    body = req.json()
    if not isinstance(body, dict) or not isinstance(body.get("envelope"), dict):
        return error_reply(400, "envelope required")
    envelopes = req.state.setdefault("key_envelopes", {})
    if not replace and req.user in envelopes:
        return error_reply(409, "une enveloppe de clé existe déjà pour ce compte")
    envelopes[req.user] = body["envelope"]
    return json_reply(200, {"ok": True})


@route("POST", "/account/key", auth=True)
def account_key_create(req):
    return store_key_envelope(req, replace=False)


@route("PUT", "/account/key", auth=True)
def account_key_replace(req):
    return store_key_envelope(req, replace=True)


# --- Storage modes, encryption and the account's data ----------------------------------------
#
# PATCH /sessions/{sid}/storage    sets state["sessions"][sid]["storage"] and answers the
#                                  project's record (its members without "owner" and
#                                  "key_check", with "id"); the session must hold the members
#                                  of a record for the answer to read as one
# POST /sessions/{sid}/conversations/import
#                                  {"conversations": [...]}, at most 20, accepted only while the
#                                  project's storage is "server" (409 otherwise). Each one is
#                                  appended to state["conversations"][sid] (a fresh id when its
#                                  own is empty) with its messages, which get new message ids
# POST /sessions/{sid}/encrypt     the project's sealed name, folder, wrapped key and key check
#                                  replace its own, its storage becomes "server" and its
#                                  conversations and messages are replaced by the sealed ones
#                                  ({"id", "enc"} messages keep their ids). The body and the
#                                  "x-files-key" header are kept in state["encrypted"][sid]
# POST /account/encryption/complete  counts in state["encryption_completed"][user]
# GET /account/data                state["account_data"][user], {} when absent
# PATCH /account/settings          {"default_storage": text} goes to
#                                  state["users"][user]["encryption"]["default_storage"]

IMPORT_BATCH_LIMIT = 20


def required_text(req, key):
    """The body's text member `key`; refused with 400 "{key} required" otherwise."""
    body = req.json()
    if not string_member(body, key):
        raise Refused(error_reply(400, key + " required"))
    return body[key]


def project_reply(req, session):
    """The project's record, as the routes that change a project answer it."""
    return json_reply(200, session_record(req.params["session_id"], session))


@route("PATCH", "/sessions/{session_id}/storage", auth=True)
def session_storage(req):
    session = owned_project(req)
    session["storage"] = required_text(req, "storage")
    return project_reply(req, session)


def stored_message(state, role, enc, created_at):
    message_id = int(state.get("next_message_id", 1))
    state["next_message_id"] = message_id + 1
    return {"id": message_id, "role": role, "enc": enc, "created_at": created_at}


@route("POST", "/sessions/{session_id}/conversations/import", auth=True)
def conversations_import(req):
    session = owned_project(req)
    if session.get("storage") != "server":
        return error_reply(409, "le projet n'est pas conservé sur le serveur")
    body = req.json()
    convs = body.get("conversations") if isinstance(body, dict) else None
    if not isinstance(convs, list) or not all(isinstance(c, dict) for c in convs):
        return error_reply(400, "conversations required")
    if len(convs) > IMPORT_BATCH_LIMIT:
        return error_reply(413, "trop de conversations dans une requête")
    listed = session_conversations(req)
    messages = req.state.setdefault("messages", {})
    for conv in convs:
        cid = conv.get("id") if isinstance(conv.get("id"), str) and conv.get("id") else (
            "c" + secrets.token_hex(8))
        items = conv.get("messages") if isinstance(conv.get("messages"), list) else []
        kept = [stored_message(req.state, m.get("role"), m.get("enc"), m.get("created_at"))
                for m in items if isinstance(m, dict)]
        listed.append({"id": cid, "session_id": req.params["session_id"],
                       "title": conv.get("title"), "created_at": conv.get("created_at"),
                       "updated_at": conv.get("updated_at"),
                       "message_count": sum(1 for m in kept if m["role"] == "user"),
                       "estimated_cost_eur": 0.0})
        messages[cid] = kept
    return json_reply(200, {"imported": len(convs)})


@route("POST", "/sessions/{session_id}/encrypt", auth=True)
def session_encrypt(req):
    session = owned_project(req)
    body = req.json()
    fields = ("key_check", "name", "working_dir", "wrapped_key")
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in fields) \
            or not isinstance(body.get("conversations"), list):
        return error_reply(400, "champs requis : " + ", ".join(fields + ("conversations",)))
    req.state.setdefault("encrypted", {})[req.params["session_id"]] = {
        "body": body, "files_key": req.header("x-files-key")}
    for key in fields:
        session[key] = body[key]
    session["storage"] = "server"
    listed = session_conversations(req)
    messages = req.state.setdefault("messages", {})
    for old in listed:
        if isinstance(old, dict):
            messages.pop(old.get("id"), None)
    listed.clear()
    for conv in body["conversations"]:
        if not isinstance(conv, dict):
            continue
        cid = conv.get("id") or "c" + secrets.token_hex(8)
        listed.append({"id": cid, "session_id": req.params["session_id"],
                       "title": conv.get("title"), "created_at": time.time(),
                       "updated_at": time.time(), "message_count": 0,
                       "estimated_cost_eur": 0.0})
        messages[cid] = [{"id": m.get("id"), "role": "user", "enc": m.get("enc"),
                          "created_at": time.time()}
                         for m in conv.get("messages", []) if isinstance(m, dict)]
    return project_reply(req, session)


@route("POST", "/account/encryption/complete", auth=True)
def encryption_complete(req):
    done = req.state.setdefault("encryption_completed", {})
    done[req.user] = int(done.get(req.user, 0)) + 1
    return json_reply(200, {"ok": True})


@route("GET", "/account/data", auth=True)
def account_data(req):
    return json_reply(200, req.state.get("account_data", {}).get(req.user, {}))


@route("PATCH", "/account/settings", auth=True)
def account_settings(req):
    body = req.json()
    if not isinstance(body, dict) or "default_storage" not in body:
        return error_reply(400, "default_storage required")
    user = req.state["users"].setdefault(req.user, {})
    user.setdefault("encryption", {})["default_storage"] = body["default_storage"]
    return json_reply(200, {"default_storage": body["default_storage"]})


class ScriptedItem:
    """A queue item, checked when it was queued: its reply (None for a model reply that is
    built when it is served), its delivery and the item as given."""

    def __init__(self, reply, delivery, raw):
        self.reply = reply
        self.delivery = delivery
        self.raw = raw


LATEST_SOURCE = "{latest_source}"
SOURCE_LINE = re.compile(r"^\[S(\d+)\] ", re.M)


def latest_source(req_body):
    """The highest source marker beginning a line of the request's tool messages, or None."""
    messages = req_body.get("messages") if isinstance(req_body, dict) else None
    numbers = [int(n) for m in messages if isinstance(m, dict) and m.get("role") == "tool"
               and isinstance(m.get("content"), str)
               for n in SOURCE_LINE.findall(m["content"])] if isinstance(messages, list) else []
    return max(numbers) if numbers else None


def chat_completion(item, req_body):
    """The chat-completion object for a model reply item."""
    if "message" in item:
        message = item["message"]
    else:
        content = item.get("content")
        if isinstance(content, str) and LATEST_SOURCE in content:
            n = latest_source(req_body)
            if n is not None:
                content = content.replace(LATEST_SOURCE, f"S{n}")
        message = {"role": "assistant", "content": content}
        calls = item.get("tool_calls")
        if calls is not None:
            if not isinstance(calls, list):
                raise ControlError("tool_calls must be a list")
            out = []
            for i, call in enumerate(calls):
                if not isinstance(call, dict):
                    raise ControlError("each tool call must be an object")
                args = call.get("arguments", {})
                if not isinstance(args, str):
                    args = json.dumps(args, ensure_ascii=False, separators=(",", ":"))
                out.append({"id": call.get("id", f"call_{i + 1}"), "type": "function",
                            "function": {"name": call.get("name", ""), "arguments": args}})
            message["tool_calls"] = out
        if "reasoning_content" in item:
            message["reasoning_content"] = item["reasoning_content"]
    if "finish_reason" in item:
        finish = item["finish_reason"]
    else:
        finish = "tool_calls" if item.get("tool_calls") else "stop"
    model = req_body.get("model") if isinstance(req_body, dict) else None
    return {
        "id": "chatcmpl-fake-" + secrets.token_hex(6),
        "object": "chat.completion",
        "created": int(time.time()),
        "model": model if isinstance(model, str) else "fake",
        "choices": [{"index": 0, "message": message, "finish_reason": finish}],
        "usage": item.get("usage", {"prompt_tokens": 0, "completion_tokens": 0,
                                    "total_tokens": 0}),
    }


def check_queue_item(name, item):
    """Validates an item when it is queued, so that a mistake shows in the test that made it."""
    if not isinstance(item, dict):
        raise ControlError("queue items must be objects")
    delivery = Delivery(item)
    if delivery.kind == "pass":
        delivery.kind = "reply"
    reply = reply_from_spec(item)
    if reply is None:
        if name != "chat":
            # A cut connection ("close", "reset") sends nothing: it needs no reply.
            if delivery.kind not in ("close", "reset"):
                raise ControlError(f"items of {name} need a status or a body")
        else:
            chat_completion(item, None)  # raises on a malformed item
    return ScriptedItem(reply, delivery, item)


def scripted(req, name):
    item = FAKE.take_queue_item(name)
    if item is None:
        return error_reply(500, f"fake platform: no scripted reply left for {name}")
    if item.reply is None and item.delivery.kind in ("close", "reset"):
        reply = error_reply(500, "fake platform: connection cut")  # never sent
    elif item.reply is None:
        reply = json_reply(200, chat_completion(item.raw, req.json()))
    else:
        reply = Reply(item.reply.status, item.reply.body, list(item.reply.headers))
    reply.delivery = item.delivery
    return reply


@route("POST", "/v1/chat/completions", auth=True)
def chat_completions(req):
    return scripted(req, "chat")


@route("GET", "/v1/search", auth=True)
def web_search(req):
    return scripted(req, "search")


@route("GET", "/v1/fetch", auth=True)
def web_fetch(req):
    return scripted(req, "fetch")


def embedding_for(state, text):
    pinned = state["embeddings"].get(text)
    if isinstance(pinned, list):
        return pinned
    dim = state.get("embedding_dim", 16)
    raw = b""
    counter = 0
    seed = text.encode("utf-8")
    while len(raw) < 4 * dim:
        raw += hashlib.sha256(counter.to_bytes(4, "big") + seed).digest()
        counter += 1
    values = [struct.unpack(">I", raw[4 * i:4 * i + 4])[0] / 2**31 - 1.0 for i in range(dim)]
    norm = math.sqrt(sum(v * v for v in values)) or 1.0
    # Rounded to float32 so that a client storing float32 gets exactly these numbers.
    return [struct.unpack("<f", struct.pack("<f", v / norm))[0] for v in values]


@route("POST", "/v1/embeddings", auth=True)
def embeddings(req):
    body = req.json()
    inputs = body.get("input") if isinstance(body, dict) else None
    if isinstance(inputs, str):
        inputs = [inputs]
    if not isinstance(inputs, list) or not all(isinstance(t, str) for t in inputs):
        return error_reply(400, "input must be a string or a list of strings")
    data = [{"object": "embedding", "index": i, "embedding": embedding_for(req.state, t)}
            for i, t in enumerate(inputs)]
    tokens = sum(len(t) for t in inputs)
    return json_reply(200, {"object": "list", "data": data, "model": body.get("model"),
                            "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})


# --- Conversations and messages -------------------------------------------------------------
#
# state["sessions"][sid]           {"owner": user name, ...}: a project; only its owner reaches
#                                  its conversations (others get 404)
# state["conversations"][sid]      the project's conversation records, in the platform's order:
#                                  {"id", "session_id", "title", "created_at", "updated_at",
#                                   "message_count", "estimated_cost_eur"}
# state["messages"][cid]           the conversation's messages in order. The client sends them
#                                  sealed ({"id", "role", "enc", "created_at"}, plus
#                                  "workflow_id" and "feedback" when set); a project from before
#                                  encryption holds plain ones ({"id", "role", "content", ...}),
#                                  which a test puts into the state itself
# state["costs"][sid][cid]         the estimated cost of a conversation in euros
# Conversation ids are "c" followed by 16 hex digits; message ids are whole numbers.

def owned_project(req):
    """The user's project that the path names; refused with 404 otherwise."""
    session = req.state.get("sessions", {}).get(req.params["session_id"])
    if not isinstance(session, dict) or session.get("owner") != req.user:
        raise Refused(error_reply(404, NO_SESSION))
    return session


def session_conversations(req):
    return req.state.setdefault("conversations", {}).setdefault(req.params["session_id"], [])


def find_conversation(req):
    for conv in session_conversations(req):
        if isinstance(conv, dict) and conv.get("id") == req.params["conversation_id"]:
            return conv
    return None


NO_SESSION = "projet introuvable"
NO_CONVERSATION = "conversation introuvable"


def owned_conversation(req):
    """The conversation that the path names in the user's project; refused with 404 otherwise."""
    owned_project(req)
    conv = find_conversation(req)
    if conv is None:
        raise Refused(error_reply(404, NO_CONVERSATION))
    return conv


@route("GET", "/sessions/{session_id}/conversations", auth=True)
def conversations_list(req):
    owned_project(req)
    return json_reply(200, session_conversations(req))


@route("POST", "/sessions/{session_id}/conversations", auth=True)
def conversation_create(req):
    owned_project(req)
    now = time.time()
    conv = {"id": "c" + secrets.token_hex(8), "session_id": req.params["session_id"],
            "title": "Nouvelle conversation", "created_at": now, "updated_at": now,
            "message_count": 0, "estimated_cost_eur": 0.0}
    session_conversations(req).append(conv)
    req.state.setdefault("messages", {})[conv["id"]] = []
    return json_reply(200, conv)


@route("PATCH", "/sessions/{session_id}/conversations/{conversation_id}", auth=True)
def conversation_rename(req):
    conv = owned_conversation(req)
    conv["title"] = required_text(req, "title")
    return json_reply(200, conv)


@route("DELETE", "/sessions/{session_id}/conversations/{conversation_id}", auth=True)
def conversation_delete(req):
    conv = owned_conversation(req)
    session_conversations(req).remove(conv)
    req.state.setdefault("messages", {}).pop(conv["id"], None)
    return json_reply(200, {"ok": True})


@route("GET", "/sessions/{session_id}/conversations/{conversation_id}/messages", auth=True)
def messages_list(req):
    conv = owned_conversation(req)
    messages = req.state.setdefault("messages", {}).get(conv["id"])
    if messages is None:
        return json_reply(200, [])
    return Reply(200, FAKE.json_body(messages), None, "application/json")


@route("POST", "/sessions/{session_id}/conversations/{conversation_id}/messages", auth=True)
def message_save(req):
    conv = owned_conversation(req)
    body = req.json()
    if not string_member(body, "role"):
        return error_reply(400, "role required")
    if not isinstance(body.get("enc"), str) and "content" not in body:
        return error_reply(400, "enc or content required")
    now = time.time()
    message_id = int(req.state.get("next_message_id", 1))
    req.state["next_message_id"] = message_id + 1
    message = {"id": message_id, "role": body["role"], "created_at": now}
    for key in ("enc", "content", "workflow_id"):
        if key in body:
            message[key] = body[key]
    req.state.setdefault("messages", {}).setdefault(conv["id"], []).append(message)
    conv["updated_at"] = now
    if body["role"] == "user":
        conv["message_count"] = int(conv.get("message_count", 0)) + 1
    if isinstance(body.get("title"), str):
        conv["title"] = body["title"]
    return json_reply(200, {"id": message_id, "created_at": now})


@route("PATCH", "/sessions/{session_id}/messages/{message_id}/feedback", auth=True)
def message_feedback(req):
    owned_project(req)
    body = req.json()
    if not isinstance(body, dict) or "rating" not in body or body["rating"] not in (
            "up", "down", None):
        return error_reply(400, "rating must be up, down or null")
    wanted = req.params["message_id"]
    messages = req.state.setdefault("messages", {})
    for conv in session_conversations(req):
        for message in messages.get(conv.get("id"), []):
            if isinstance(message, dict) and str(message.get("id")) == wanted:
                message["feedback"] = body["rating"]
                return json_reply(200, {"ok": True})
    return error_reply(404, "message introuvable")


@route("GET", "/sessions/{session_id}/costs", auth=True)
def session_costs(req):
    owned_project(req)
    known = req.state.get("costs", {}).get(req.params["session_id"], {})
    asked = [i for value in req.query.get("ids", []) for i in value.split(",") if i]
    return json_reply(200, {"costs": {i: known[i] for i in asked if i in known}})


# --- Workflows and organisations -----------------------------------------------------------
#
# state["workflows"][wid]          {"id", "owner", "title", "kind", "content", "created_at",
#                                   "updated_at", "shared", "org", "key_version", "withdrawn",
#                                   "former_member"}: a workflow. Personal ones (shared false)
#                                  reach their owner only; shared ones belong to the owner's
#                                  organisation ("org") and are listed to its members
# state["drafts"]                  the bodies of POST /workflows/draft, in order; the reply is
#                                  state["draft_reply"] when set, else {"title", "content"}
# state["keypairs"][user]          {"public_key", "private_key"} as the client stored them
# state["orgs"][oid]               {"name", "members": {user: role}, "version", "key_check",
#                                   "shares": {user: {"epk", "box", "public_key"}},
#                                   "rotation_needed"}: an organisation. A user belongs to the
#                                  first organisation whose members name them; others get 404
#                                  from every organisation route
# Shares and rotations are checked the way the real platform would refuse them: a version that
# is not the current one (shares, shared workflows) or the next one (rotation) gets 409.
# Workflow ids are "w" followed by 16 hex digits.

NO_WORKFLOW = "workflow introuvable"
NO_ORGANISATION = "aucune organisation"


def user_org(req):
    """The id and record of the user's organisation, or (None, None)."""
    for oid, org in req.state.get("orgs", {}).items():
        if isinstance(org, dict) and req.user in org.get("members", {}):
            return oid, org
    return None, None


def member_org(req):
    """The id and record of the user's organisation; refused with 404 when there is none."""
    oid, org = user_org(req)
    if oid is None:
        raise Refused(error_reply(404, NO_ORGANISATION))
    return oid, org


def workflow_record(w, user):
    shared = bool(w.get("shared"))
    return {"id": w["id"], "title": w.get("title", ""), "kind": w.get("kind", ""),
            "content": w.get("content", ""), "created_at": w.get("created_at", 0.0),
            "updated_at": w.get("updated_at", 0.0), "shared": shared,
            "mine": w.get("owner") == user, "author": w.get("owner") if shared else None,
            "former_member": bool(w.get("former_member")), "withdrawn": bool(w.get("withdrawn")),
            "key_version": w.get("key_version"), "unreadable": False}


def workflow_texts(body, keys=("content", "kind", "title")):
    """The body when it holds these text members, else None."""
    if not isinstance(body, dict) or not all(isinstance(body.get(k), str) for k in keys):
        return None
    return body


def named_workflow(req):
    return req.state.setdefault("workflows", {}).get(req.params["workflow_id"])


def owned_workflow(req):
    """The user's own workflow that the path names; refused with 404 otherwise."""
    w = named_workflow(req)
    if w is None or w.get("owner") != req.user:
        raise Refused(error_reply(404, NO_WORKFLOW))
    return w


@route("GET", "/workflows", auth=True)
def workflows_list(req):
    return json_reply(200, [workflow_record(w, req.user)
                            for w in req.state.get("workflows", {}).values()
                            if w.get("owner") == req.user and not w.get("shared")])


@route("POST", "/workflows", auth=True)
def workflow_create(req):
    body = workflow_texts(req.json())
    if body is None:
        return error_reply(400, "content, kind and title required")
    now = time.time()
    w = {"id": "w" + secrets.token_hex(8), "owner": req.user, "title": body["title"],
         "kind": body["kind"], "content": body["content"], "created_at": now, "updated_at": now,
         "shared": False, "key_version": None, "withdrawn": False}
    req.state.setdefault("workflows", {})[w["id"]] = w
    return json_reply(200, workflow_record(w, req.user))


@route("PATCH", "/workflows/{workflow_id}", auth=True)
def workflow_update(req):
    w = named_workflow(req)
    raw = req.json()
    organisation = isinstance(raw, dict) and "key_version" in raw
    body = workflow_texts(raw)
    if body is None:
        return error_reply(400, "content, kind and title required")
    if w is None:
        return error_reply(404, NO_WORKFLOW)
    if organisation:
        oid, org = user_org(req)
        if not w.get("shared") or oid is None or w.get("org") != oid:
            return error_reply(404, NO_WORKFLOW)
        if body["key_version"] != org.get("version"):
            return error_reply(409, "version de clé périmée")
        w["key_version"] = body["key_version"]
    elif w.get("owner") != req.user or w.get("shared"):
        return error_reply(404, NO_WORKFLOW)
    for key in ("content", "kind", "title"):
        w[key] = body[key]
    w["updated_at"] = time.time()
    return json_reply(200, workflow_record(w, req.user))


@route("DELETE", "/workflows/{workflow_id}", auth=True)
def workflow_delete(req):
    w = owned_workflow(req)
    del req.state["workflows"][w["id"]]
    return json_reply(200, {"ok": True})


@route("POST", "/workflows/draft", auth=True)
def workflow_draft(req):
    body = req.json()
    req.state.setdefault("drafts", []).append(body)
    if "draft_reply" in req.state:
        return json_reply(200, req.state["draft_reply"])
    title = body.get("title") if isinstance(body, dict) else None
    return json_reply(200, {"title": title or "Brouillon", "content": "## Objectif\n…"})


@route("GET", "/workflows/shared", auth=True)
def workflows_shared(req):
    oid, _ = member_org(req)
    every = req.query.get("all") == ["1"]
    return json_reply(200, [workflow_record(w, req.user)
                            for w in req.state.get("workflows", {}).values()
                            if w.get("shared") and w.get("org") == oid
                            and (every or not w.get("withdrawn") or w.get("owner") == req.user)])


@route("POST", "/workflows/{workflow_id}/share", auth=True)
def workflow_share(req):
    oid, org = member_org(req)
    w = owned_workflow(req)
    body = workflow_texts(req.json(), ("content", "title"))
    if body is None or not isinstance(body.get("key_version"), int):
        return error_reply(400, "content, key_version and title required")
    if body["key_version"] != org.get("version"):
        return error_reply(409, "version de clé périmée")
    w.update({"shared": True, "org": oid, "key_version": body["key_version"],
              "title": body["title"], "content": body["content"], "withdrawn": False,
              "updated_at": time.time()})
    return json_reply(200, {"ok": True})


@route("POST", "/workflows/{workflow_id}/unshare", auth=True)
def workflow_unshare(req):
    w = owned_workflow(req)
    body = req.json()
    if not isinstance(body, dict):
        return error_reply(400, "object required")
    if "title" in body or "content" in body:  # taken back as a personal workflow
        if workflow_texts(body, ("content", "title")) is None:
            return error_reply(400, "content and title required")
        w.update({"shared": False, "org": None, "key_version": None, "withdrawn": False,
                  "title": body["title"], "content": body["content"],
                  "updated_at": time.time()})
    else:  # withdrawn from the organisation; its author takes it back at the next listing
        w["withdrawn"] = True
    return json_reply(200, {"ok": True})


@route("GET", "/account/keypair", auth=True)
def keypair_get(req):
    return json_reply(200, own_value(req, "keypairs", "aucune paire de clés"))


@route("PUT", "/account/keypair", auth=True)
def keypair_put(req):
    body = workflow_texts(req.json(), ("private_key", "public_key"))
    if body is None:
        return error_reply(400, "private_key and public_key required")
    req.state.setdefault("keypairs", {})[req.user] = {"public_key": body["public_key"],
                                                      "private_key": body["private_key"]}
    return json_reply(200, {"ok": True})


@route("GET", "/organization/keys", auth=True)
def org_keys_get(req):
    oid, org = member_org(req)
    shares = org.setdefault("shares", {})
    keypairs = req.state.get("keypairs", {})
    members = []
    for name in org.get("members", {}):
        entry = {"username": name, "has_share": name in shares}
        if name in keypairs:
            entry["public_key"] = keypairs[name].get("public_key")
        members.append(entry)
    mine = shares.get(req.user)
    reply = {"organization": {"id": oid, "name": org.get("name", "")},
             "role": org["members"][req.user], "version": org.get("version", 0),
             "my_share": {"epk": mine.get("epk"), "box": mine.get("box")} if mine else None,
             "members": members, "rotation_needed": org.get("rotation_needed", False)}
    if org.get("key_check") is not None:
        reply["key_check"] = org["key_check"]
    return json_reply(200, reply)


def store_shares(org, shares):
    for share in shares:
        if isinstance(share, dict) and isinstance(share.get("username"), str):
            org.setdefault("shares", {})[share["username"]] = {
                "epk": share.get("epk"), "box": share.get("box"),
                "public_key": share.get("public_key")}


@route("POST", "/organization/keys", auth=True)
def org_keys_rotate(req):
    oid, org = member_org(req)
    body = req.json()
    if (not isinstance(body, dict) or not isinstance(body.get("key_check"), str)
            or not isinstance(body.get("shares"), list) or not isinstance(body.get("version"), int)
            or not isinstance(body.get("workflows"), list)):
        return error_reply(400, "key_check, shares, version and workflows required")
    if body["version"] != int(org.get("version", 0)) + 1:
        return error_reply(409, "version de clé inattendue")
    workflows = req.state.setdefault("workflows", {})
    for entry in body["workflows"]:
        w = workflows.get(entry.get("id")) if isinstance(entry, dict) else None
        if w is None or w.get("org") != oid or not w.get("shared"):
            return error_reply(400, "workflow partagé inconnu")
    for entry in body["workflows"]:
        workflows[entry["id"]].update({"title": entry.get("title"),
                                       "content": entry.get("content"),
                                       "key_version": body["version"]})
    org.update({"version": body["version"], "key_check": body["key_check"], "shares": {},
                "rotation_needed": False})
    store_shares(org, body["shares"])
    return json_reply(200, {"version": body["version"]})


@route("POST", "/organization/keys/shares", auth=True)
def org_key_shares_add(req):
    oid, org = member_org(req)
    body = req.json()
    if not isinstance(body, dict) or not isinstance(body.get("shares"), list):
        return error_reply(400, "shares and version required")
    if body.get("version") != org.get("version"):
        return error_reply(409, "version de clé périmée")
    store_shares(org, body["shares"])
    return json_reply(200, {"ok": True})


@route("DELETE", "/organization/keys/share", auth=True)
def org_key_share_delete(req):
    oid, org = member_org(req)
    org.setdefault("shares", {}).pop(req.user, None)
    return json_reply(200, {"ok": True})


# --- Projects, models and bug reports -------------------------------------------------------
#
# state["sessions"][sid]           a project: "owner" and the members of its record ("name",
#                                  "working_dir", "kind", "created_at", "estimated_cost_eur",
#                                  "model", "storage", "wrapped_key"), plus the "key_check" it
#                                  was created with. GET /sessions lists the user's projects in
#                                  the state's order, each as its members without "owner" and
#                                  "key_check" and with "id"; a test may store any members there,
#                                  malformed ones included
# state["models"]                  the catalogue of GET /models (empty when absent); when set,
#                                  PATCH /sessions/{id}/model refuses a model that is not in it
# state["bug_reports"]             [{"id", "owner", "report": the body as sent}]
# A new project without "storage" takes the user's "encryption"."default_storage", else "server".

def session_record(sid, session):
    record = {"id": sid}
    for key, value in session.items():
        if key not in ("owner", "key_check", "id"):
            record[key] = value
    return record


def string_member(body, key):
    return isinstance(body, dict) and isinstance(body.get(key), str)


@route("GET", "/sessions", auth=True)
def sessions_list(req):
    return json_reply(200, [session_record(sid, s)
                            for sid, s in req.state.get("sessions", {}).items()
                            if isinstance(s, dict) and s.get("owner") == req.user])


@route("POST", "/sessions", auth=True)
def session_create(req):
    body = req.json()
    required = ("id", "key_check", "kind", "model", "name", "working_dir", "wrapped_key")
    missing = [k for k in required if not string_member(body, k)]
    if missing:
        return error_reply(400, "champs requis : " + ", ".join(missing))
    if "storage" in body and not isinstance(body["storage"], str):
        return error_reply(400, "storage must be a string")
    sessions = req.state.setdefault("sessions", {})
    if body["id"] in sessions:
        return error_reply(409, "un projet porte déjà cet identifiant")
    storage = body.get("storage")
    if storage is None:
        user = req.state["users"].get(req.user)
        encryption = user.get("encryption") if isinstance(user, dict) else None
        default = encryption.get("default_storage") if isinstance(encryption, dict) else None
        storage = default if isinstance(default, str) else "server"
    session = {"owner": req.user, "name": body["name"], "working_dir": body["working_dir"],
               "kind": body["kind"], "created_at": time.time(), "estimated_cost_eur": 0.0,
               "model": body["model"], "storage": storage, "wrapped_key": body["wrapped_key"],
               "key_check": body["key_check"]}
    sessions[body["id"]] = session
    return json_reply(200, session_record(body["id"], session))


@route("PATCH", "/sessions/{session_id}", auth=True)
def session_rename(req):
    session = owned_project(req)
    session["name"] = required_text(req, "name")
    return project_reply(req, session)


@route("DELETE", "/sessions/{session_id}", auth=True)
def session_delete(req):
    owned_project(req)
    sid = req.params["session_id"]
    del req.state["sessions"][sid]
    messages = req.state.setdefault("messages", {})
    for conv in req.state.setdefault("conversations", {}).pop(sid, []):
        if isinstance(conv, dict):
            messages.pop(conv.get("id"), None)
    req.state.setdefault("costs", {}).pop(sid, None)
    return json_reply(200, {"ok": True})


@route("PATCH", "/sessions/{session_id}/model", auth=True)
def session_model(req):
    session = owned_project(req)
    model = required_text(req, "model")
    catalogue = req.state.get("models")
    if isinstance(catalogue, list) and not any(
            isinstance(m, dict) and m.get("id") == model for m in catalogue):
        return error_reply(400, "modèle inconnu : " + model)
    session["model"] = model
    return project_reply(req, session)


@route("GET", "/models", auth=True)
def models_list(req):
    return json_reply(200, {"models": req.state.get("models", [])})


@route("POST", "/bug-reports", auth=True)
def bug_report(req):
    body = req.json()
    if not string_member(body, "error") or not string_member(body, "source"):
        return error_reply(400, "error and source required")
    report_id = int(req.state.get("next_bug_report_id", 1))
    req.state["next_bug_report_id"] = report_id + 1
    req.state.setdefault("bug_reports", []).append(
        {"id": report_id, "owner": req.user, "report": body})
    return json_reply(200, {"id": report_id})


# --- API server ----------------------------------------------------------------------------

class Contexts:
    def __init__(self, pki):
        def make(mode):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
            ctx.load_verify_locations(os.path.join(pki, "ca.pem"))
            ctx.verify_mode = mode
            ctx.set_alpn_protocols(["http/1.1"])
            return ctx
        self.optional = make(ssl.CERT_OPTIONAL)
        self.required = make(ssl.CERT_REQUIRED)


def client_cn(tls_sock):
    cert = tls_sock.getpeercert()
    if not cert:
        return None
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


HANDSHAKE_FAILURE_ALERT = b"\x15\x03\x03\x00\x02\x02\x28"


def fail_handshake(raw):
    """Reads the ClientHello and answers a fatal handshake_failure alert."""
    try:
        raw.settimeout(2.0)
        raw.recv(65536)
        raw.sendall(HANDSHAKE_FAILURE_ALERT)
    except OSError:
        pass
    close_quietly(raw, tls_notify=False)


def close_after_refusal(sock):
    """Closes a connection whose handshake the server refused (its alert already sent).

    Under TLS 1.3 the client learns of a refused certificate only after its side of the
    handshake, and sends its request meanwhile: that request is read before closing, so the
    client reads the alert and then the end, instead of a reset that would discard the alert.
    """
    try:
        plain = socket.socket(fileno=sock.detach())
    except (OSError, ValueError):
        return
    try:
        plain.settimeout(2.0)
        plain.recv(65536)
    except OSError:
        pass
    close_quietly(plain, tls_notify=False)


def serve_api_connection(raw, contexts, conn_id):
    if FAKE.take_handshake_failure():
        fail_handshake(raw)
        return
    with FAKE.lock:
        mode = FAKE.client_cert
        refusal = FAKE.refusal
    ctx = contexts.required if mode == "handshake" else contexts.optional
    raw.settimeout(IDLE_TIMEOUT_S)
    try:
        sock = ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
    except (OSError, ssl.SSLError):
        close_quietly(raw, tls_notify=False)
        return
    try:
        sock.do_handshake()
    except (OSError, ssl.SSLError):
        if refusal == "reset":
            try:
                reset_connection(socket.socket(fileno=sock.detach()))
            except (OSError, ValueError):
                pass
        else:
            close_after_refusal(sock)
        return
    cn = client_cn(sock)
    conn = Conn(sock)
    keep = True
    while keep:
        try:
            req = read_request(conn)
        except BadRequest as e:
            try:
                deliver(sock, error_reply(400, str(e)), Delivery(), True)
            except OSError:
                pass
            return
        except (Closed, OSError, ssl.SSLError):
            close_quietly(sock, tls_notify=False)
            return
        if req is None:
            close_quietly(sock)
            return
        FAKE.record(conn_id, req, cn)
        try:
            keep = serve_api_request(sock, req, cn, mode)
        except (OSError, ssl.SSLError):
            close_quietly(sock, tls_notify=False)
            return


def serve_api_request(sock, req, cn, mode):
    """Answers one recorded request; answers whether the connection stays open."""
    close_after = req.wants_close()
    if cn is None and mode == "http":
        return deliver(sock, error_reply(403, "client certificate required"), Delivery(),
                       close_after)
    action = FAKE.take_rule(req.method, req.path)
    if action and action.delivery.hold_before:
        FAKE.hold(action.delivery.hold_before)
    if action and action.reply is not None:
        reply = Reply(action.reply.status, action.reply.body, list(action.reply.headers))
    elif action and action.delivery.kind in ("close", "reset"):
        reply = None
    else:
        try:
            reply = dispatch(req)
        except Exception:
            traceback.print_exc()
            reply = error_reply(500, "fake platform: route failed (see its standard error)")
    # A matching rule says how the reply travels; otherwise a scripted item may say it.
    if action:
        delivery = action.delivery
    else:
        delivery = getattr(reply, "delivery", None) or Delivery()
    return deliver(sock, reply, delivery, close_after)


# --- Control server ------------------------------------------------------------------------

def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    if not isinstance(target, dict):
        target = {}
    for key, value in patch.items():
        if value is None:
            target.pop(key, None)
        else:
            target[key] = merge_patch(target.get(key), value)
    return target


def control(req):
    body = req.json() if req.body else {}
    if req.body and body is None:
        raise ControlError("the body must be JSON")
    path, method = req.path, req.method
    if method != "GET":
        with FAKE.lock:
            FAKE.changing()
    if (method, path) == ("POST", "/control/reset"):
        FAKE.reset()
        return json_reply(200, {})
    if (method, path) == ("POST", "/control/rules"):
        with FAKE.lock:
            rule = Rule(FAKE.next_rule_id, body)
            FAKE.next_rule_id += 1
            FAKE.rules.append(rule)
        return json_reply(200, {"id": rule.id})
    if method == "POST" and path.startswith("/control/queue/"):
        name = path[len("/control/queue/"):]
        if name not in ("chat", "search", "fetch"):
            raise ControlError(f"unknown queue {name!r}")
        items = body.get("items") if isinstance(body, dict) else None
        if not isinstance(items, list):
            raise ControlError("items must be a list")
        checked = [check_queue_item(name, item) for item in items]
        with FAKE.lock:
            FAKE.queues.setdefault(name, []).extend(checked)
        return json_reply(200, {})
    if (method, path) in (("POST", "/control/wait-held"), ("POST", "/control/release")):
        name = body.get("name") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name:
            raise ControlError("name must be a non-empty string")
        if path == "/control/release":
            FAKE.release(name)
            return json_reply(200, {})
        count = _nonneg_int(body, "count")
        timeout_ms = _nonneg_int(body, "timeout_ms")
        held = FAKE.wait_held(name, 1 if count is None else count,
                              (20000 if timeout_ms is None else timeout_ms) / 1000.0)
        return json_reply(200, {"held": held})
    if (method, path) == ("POST", "/control/handshake-failures"):
        count = body.get("count") if isinstance(body, dict) else 0
        if count is not None and (not isinstance(count, int) or isinstance(count, bool)
                                  or count < 0):
            raise ControlError("count must be a non-negative integer or null")
        with FAKE.lock:
            FAKE.handshake_failures = count
        return json_reply(200, {})
    if (method, path) == ("POST", "/control/config"):
        config = body if isinstance(body, dict) else {}
        mode = config.get("client_cert")
        refusal = config.get("refusal")
        if mode is None and refusal is None:
            raise ControlError("client_cert or refusal required")
        if mode is not None and mode not in ("http", "handshake", "off"):
            raise ControlError("client_cert must be http, handshake or off")
        if refusal is not None and refusal not in ("read", "reset"):
            raise ControlError("refusal must be read or reset")
        with FAKE.lock:
            if mode is not None:
                FAKE.client_cert = mode
            if refusal is not None:
                FAKE.refusal = refusal
        return json_reply(200, {})
    if (method, path) == ("POST", "/control/token"):
        name = body.get("username") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name:
            raise ControlError("username must be a non-empty string")
        with FAKE.lock:
            FAKE.state["users"].setdefault(name, {})
            token, _ = issue_token(FAKE.state, name)
        return json_reply(200, {"token": token})
    if (method, path) == ("GET", "/control/requests"):
        with FAKE.lock:
            return json_reply(200, {"requests": list(FAKE.records),
                                    "connections": FAKE.connections,
                                    "handshakes_failed": FAKE.handshakes_failed})
    if path == "/control/state":
        with FAKE.lock:
            if method == "GET":
                return json_reply(200, FAKE.state)
            if method in ("PUT", "PATCH"):
                if not isinstance(body, dict):
                    raise ControlError("the state must be an object")
                state = body if method == "PUT" else merge_patch(copy.deepcopy(FAKE.state),
                                                                    body)
                for key in ("users", "tokens", "embeddings"):
                    if not isinstance(state.get(key), dict):
                        raise ControlError(f"state.{key} must be an object")
                FAKE.state = state
                return json_reply(200, FAKE.state)
    return error_reply(404, f"no control call {method} {path}")


def serve_control_connection(sock):
    sock.settimeout(IDLE_TIMEOUT_S)
    conn = Conn(sock)
    try:
        while True:
            try:
                req = read_request(conn)
            except BadRequest as e:
                deliver(sock, error_reply(400, str(e)), Delivery(), True)
                return
            if req is None:
                break
            try:
                reply = control(req)
            except ControlError as e:
                reply = error_reply(400, str(e))
            except Exception as e:
                traceback.print_exc()
                reply = error_reply(500, f"fake platform: control call failed: {e!r}")
            if not deliver(sock, reply, Delivery(), req.wants_close()):
                return
    except (Closed, OSError):
        pass
    close_quietly(sock, tls_notify=False)


# --- Main ----------------------------------------------------------------------------------

def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    return s


def accept_loop(listener, serve):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            continue
        # Small writes (TLS records, heads) go out at once instead of waiting for an ACK.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(sock,), daemon=True).start()


def watch_stdin():
    """Ends the process when the test program's end of the pipe closes."""
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pki", required=True, help="folder made by make_pki.sh")
    args = parser.parse_args()
    contexts = Contexts(args.pki)
    api, ctl = listen(), listen()

    def serve_api(sock):
        with FAKE.lock:
            FAKE.connections += 1
            conn_id = FAKE.connections
        serve_api_connection(sock, contexts, conn_id)

    threading.Thread(target=accept_loop, args=(api, serve_api), daemon=True).start()
    threading.Thread(target=accept_loop, args=(ctl, serve_control_connection),
                     daemon=True).start()
    ready = {"api_port": api.getsockname()[1], "control_port": ctl.getsockname()[1],
             "pid": os.getpid()}
    sys.stdout.write("READY " + json.dumps(ready) + "\n")
    sys.stdout.flush()
    watch_stdin()


if __name__ == "__main__":
    main()
