#!/usr/bin/python3
"""A throwaway RFC 3161 time-stamp authority on the loopback, for the signing checks:

  time_stamp_server.py CONFIG PORT_FILE

answers each POSTed time-stamp query with `openssl ts -reply -config CONFIG` (its [tsa] section
names the authority's certificate and key), and writes the port it listens on to PORT_FILE once
it does. It serves until it is killed.
"""

import http.server
import os
import subprocess
import sys
import tempfile


class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 (the name http.server calls)
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "query"), "wb") as stream:
                stream.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[1], "-queryfile",
                                   os.path.join(work, "query"), "-out",
                                   os.path.join(work, "reply")], capture_output=True, check=False)
            if made.returncode != 0:
                self.send_error(500, made.stderr.decode(errors="replace")[-200:])
                return
            with open(os.path.join(work, "reply"), "rb") as stream:
                reply = stream.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *_):
        pass


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
    with open(sys.argv[2] + ".new", "w", encoding="ascii") as port:
        port.write(str(server.server_address[1]))
    os.rename(sys.argv[2] + ".new", sys.argv[2])
    server.serve_forever()
