#!/usr/bin/env python3
"""A loopback HTTPS server for the HTTPS client tests.

Usage: https_server.py CERT KEY. Prints its port on a line of its own, then
answers GET requests until it is killed:
  /bytes/N     200 with N bytes of body and their Content-Length
  /plus/N      200 with N bytes of body and "Content-Length: +N"
  /letters     200 with "Content-Length: abc"
  /head/N      200 whose response head is exactly N bytes, body "ok"
  /redirect    302 to /bytes/10
  /missing     404
  /request     200 whose body is the request head as it arrived
  /stall-head  nothing for 3 s, then 200
  /stall-body  the head and 10 of 100 bytes, then nothing for 3 s
"""
import http.server
import ssl
import sys
import time


PATTERN = bytes(range(251))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, headers, body=b""):
        head = status + "\r\n" + "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
        self.wfile.write(head.encode("latin-1") + body)
        self.wfile.flush()

    def do_GET(self):
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        if kind in ("bytes", "plus"):
            n = int(parts[2])
            body = (PATTERN * (n // len(PATTERN) + 1))[:n]
            length = f"+{n}" if kind == "plus" else str(n)
            self.answer("HTTP/1.1 200 OK", [("Content-Length", length)], body)
        elif kind == "letters":
            self.answer("HTTP/1.1 200 OK", [("Content-Length", "abc")], b"abc")
        elif kind == "head":
            fixed = len("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: \r\n\r\n")
            pad = "a" * (int(parts[2]) - fixed)
            self.answer("HTTP/1.1 200 OK", [("Content-Length", "2"), ("X-Pad", pad)], b"ok")
        elif kind == "redirect":
            self.answer("HTTP/1.1 302 Found", [("Location", "/bytes/10"), ("Content-Length", "0")])
        elif kind == "stall-head":
            time.sleep(3)
            self.answer("HTTP/1.1 200 OK", [("Content-Length", "2")], b"ok")
        elif kind == "stall-body":
            self.answer("HTTP/1.1 200 OK", [("Content-Length", "100")], b"0123456789")
            time.sleep(3)
        elif kind == "request":
            body = (self.requestline + "\r\n" + str(self.headers)).encode("latin-1")
            self.answer("HTTP/1.1 200 OK", [("Content-Length", str(len(body)))], body)
        else:
            self.answer("HTTP/1.1 404 Not Found", [("Content-Length", "0")])


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is what some tests do


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
