"""A release server on loopback, for the demo and the tests (scripts/lib.sh starts it).

Serves the files of a folder on 127.0.0.1 at a free port, which it writes to a file
once it listens, and logs each request on standard error. With --slow each file's body
goes out in small pieces with pauses, so a download stays in progress long enough to be
interrupted.

    python3 release_server.py [--slow] <folder> <port file>
"""
import http.server
import os
import sys
import time


class SlowHandler(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        try:
            while piece := source.read(16384):
                outputfile.write(piece)
                outputfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    args = sys.argv[1:]
    slow = args[:1] == ["--slow"]
    if slow:
        args = args[1:]
    if len(args) != 2:
        sys.exit("usage: release_server.py [--slow] <folder> <port file>")
    folder, port_file = args
    base = SlowHandler if slow else http.server.SimpleHTTPRequestHandler
    handler = lambda *a, **k: base(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
