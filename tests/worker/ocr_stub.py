"""A tiny stand-in for the platform's text-recognition endpoint, on a free loopback port.

Every POST is recorded (path, headers, body, client certificate subject) and answered by the
stub's `answer` callable, which takes the record and gives (status, body bytes, headers).
The stub also measures how many requests it was serving at the same time.
"""

import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def json_answer(value, status=200, delay=0.0):
    def answer(record):
        if delay:
            time.sleep(delay)
        return status, json.dumps(value).encode(), [("Content-Type", "application/json")]
    return answer


class OcrStub:
    def __init__(self, tls=None):
        self.records = []
        self.in_flight = 0
        self.max_in_flight = 0
        self.lock = threading.Lock()
        self.answer = json_answer({"text": "texte reconnu"})
        stub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.do_POST()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                peer = None
                if isinstance(self.connection, ssl.SSLSocket):
                    cert = self.connection.getpeercert()
                    if cert:
                        peer = dict(x[0] for x in cert["subject"]).get("commonName")
                record = {"method": self.command, "path": self.path,
                          "headers": dict(self.headers.items()), "body": body,
                          "client_cn": peer}
                with stub.lock:
                    stub.records.append(record)
                    stub.in_flight += 1
                    stub.max_in_flight = max(stub.max_in_flight, stub.in_flight)
                try:
                    status, payload, headers = stub.answer(record)
                finally:
                    with stub.lock:
                        stub.in_flight -= 1
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls is not None:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        scheme = "https" if tls is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def ocr_records(self):
        with self.lock:
            return [r for r in self.records if r["path"] == "/ocr"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
