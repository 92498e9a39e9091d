#!/usr/bin/env python3
"""A release channel on loopback for the update runtime's system tests.

Usage: release_channel.py CERT KEY ROOT PORT READY
Serves GET requests over HTTPS on 127.0.0.1:PORT from the files under ROOT,
and creates the file READY once it listens. Beside a served file, the test
may put:
  <file>.status  a status line to answer instead ("302 Found", "404 Not Found")
  <file>.length  the Content-Length value to send instead of the file's size
  <file>.delay   seconds to pause after the first half of the body
A missing file answers 404. The server ends with its parent process.
"""
import ctypes
import http.server
import os
import signal
import ssl
import sys
import time


def read_text(path):
    try:
        with open(path, "r", encoding="ascii") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.realpath(os.path.join(self.root, self.path.split("?")[0].lstrip("/")))
        # Only files below the root: serve_release.py runs it as root on the
        # machine's own loopback, where every account can ask for "/../".
        if os.path.commonpath([path, self.root]) != self.root:
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        status = read_text(path + ".status")
        if status is not None:
            head = f"HTTP/1.1 {status}\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"
            self.wfile.write(head.encode("ascii"))
            return
        try:
            with open(path, "rb") as f:
                body = f.read()
        except (FileNotFoundError, IsADirectoryError):
            self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        length = read_text(path + ".length")
        if length is None:
            length = str(len(body))
        head = f"HTTP/1.1 200 OK\r\nContent-Length: {length}\r\nConnection: close\r\n\r\n"
        delay = read_text(path + ".delay")
        half = len(body) // 2 if delay is not None else len(body)
        self.wfile.write(head.encode("ascii") + body[:half])
        self.wfile.flush()
        if delay is not None:
            time.sleep(float(delay))
            self.wfile.write(body[half:])
            self.wfile.flush()
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is what some tests do


def main():
    cert, key, root, port, ready = sys.argv[1:6]
    # PR_SET_PDEATHSIG: nothing outlives the program that started it.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)
    Handler.root = os.path.realpath(root)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", int(port)), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    open(ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
