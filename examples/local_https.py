"""A small HTTPS server on 127.0.0.1 that counts what clients cost it.

Certificates are made at run time with trustme; `client_ssl_context()` trusts
them. The server counts accepted TCP connections and completed TLS handshakes,
serves `/codes/<code>` as a small JSON document and keeps connections alive
(HTTP/1.1), so that a client with a connection pool reuses one connection.
`/slow/<seconds>` answers only after that delay, unless the client goes away
first, which the server records in `dropped`.
"""

from __future__ import annotations

import json
import select
import socket
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import trustme


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as one write: small writes on a kept-alive
    # connection would otherwise wait on the peer's delayed acknowledgements.
    wbufsize = -1
    disable_nagle_algorithm = True
    server: "CountingHTTPSServer"

    def do_GET(self) -> None:
        kind, _, arg = self.path.strip("/").partition("/")
        if kind == "codes" and arg:
            self._send_json({"code": arg, "status": "ok"})
        elif kind == "slow" and arg:
            if self._client_left_within(float(arg)):
                with self.server.lock:
                    self.server.dropped += 1
                self.close_connection = True
                return
            self._send_json({"slow": arg})
        else:
            self.send_error(404)

    def _client_left_within(self, seconds: float) -> bool:
        # A client that is waiting for its answer sends nothing more, so
        # anything readable here is its end of the connection.
        readable, _, _ = select.select([self.connection], [], [], seconds)
        if not readable:
            return False
        try:
            return self.connection.recv(1) == b""
        except OSError:  # ssl.SSLError included: a close without close_notify
            return True

    def _send_json(self, document: dict) -> None:
        body = json.dumps(document).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:
        pass


class CountingHTTPSServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self) -> None:
        self.ca = trustme.CA()
        certificate = self.ca.issue_cert("127.0.0.1", "localhost")
        self.ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        certificate.configure_cert(self.ssl_context)
        self.lock = threading.Lock()
        self.connections = 0
        self.handshakes = 0
        self.dropped = 0
        super().__init__(("127.0.0.1", 0), _Handler)
        self._thread = threading.Thread(target=self.serve_forever, name="https-server", daemon=True)

    @property
    def base_url(self) -> str:
        return f"https://127.0.0.1:{self.server_address[1]}"

    def client_ssl_context(self) -> ssl.SSLContext:
        context = ssl.create_default_context()
        self.ca.configure_trust(context)
        return context

    def get_request(self) -> tuple[socket.socket, object]:
        sock, address = super().get_request()
        with self.lock:
            self.connections += 1
        return sock, address

    def finish_request(self, request: socket.socket, client_address: object) -> None:
        # The handshake runs on the connection's own thread, so a slow client
        # never holds up the accepting loop.
        try:
            tls = self.ssl_context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        with self.lock:
            self.handshakes += 1
        super().finish_request(tls, client_address)

    def counts(self) -> tuple[int, int]:
        with self.lock:
            return self.connections, self.handshakes

    def __enter__(self) -> "CountingHTTPSServer":
        self._thread.start()
        return self

    def __exit__(self, *details: object) -> None:
        self.shutdown()
        self.server_close()
        self._thread.join(5)
