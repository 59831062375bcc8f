"""A loopback release server for the window tests.

Serves the files of a folder on 127.0.0.1 at a free port, which it writes to a file
once it listens. Paths under /slow/ answer with that many zero bytes (the rest of the
path is the count), sent in small pieces with pauses, so a download stays in progress
long enough to be interrupted.

    python3 release_server.py <folder> <port file>
"""
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if not self.path.startswith("/slow/"):
            return super().do_GET()
        size = int(self.path[len("/slow/"):])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = b"\0" * 16384
        sent = 0
        try:
            while sent < size:
                chunk = piece[: size - sent]
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    handler = lambda *a, **k: Handler(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
