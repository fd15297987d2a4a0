"""A small HTTP server on 127.0.0.1 for the README's usage example.

    python examples/codes_server.py [PORT]

serves `/codes/<code>` as a small JSON document on PORT (8000 unless given;
0 picks a free one) and keeps connections alive (HTTP/1.1), so that a client
with a connection pool reuses one connection. It prints the address it
listens on, then one line per request with the number of the connection
that carried it, and stops on Ctrl-C or SIGTERM.
"""

from __future__ import annotations

import itertools
import json
import signal
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_connection_numbers = itertools.count(1)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self) -> None:
        super().setup()
        self.number = next(_connection_numbers)

    def do_GET(self) -> None:
        kind, _, code = self.path.strip("/").partition("/")
        if kind != "codes" or not code:
            self.send_error(404)
            return
        body = json.dumps({"code": code, "status": "ok"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        print(f"GET {self.path} on connection {self.number}", flush=True)

    def log_message(self, format: str, *args: object) -> None:
        pass


def main() -> None:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    server = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    print(f"serving on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
