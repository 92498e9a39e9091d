#!/usr/bin/env python3
"""SOCKS5 load for the tunnel benchmark.

  socks_probe.py latency PORT USER PASS HTTP_PORT COUNT
      COUNT flows one after another: greeting, authentication, CONNECT to the
      local HTTP server, a one-byte GET; prints median and p99 set-up time.
  socks_probe.py parallel PORT USER PASS HTTP_PORT PATH FLOWS
      FLOWS concurrent flows each downloading PATH; prints the total MB/s.
"""
import socket
import statistics
import sys
import threading
import time


def open_flow(port, user, password, http_port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if user:
        s.sendall(b"\x05\x01\x02")
        assert s.recv(2) == b"\x05\x02"
        u, p = user.encode(), password.encode()
        s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
        assert s.recv(2) == b"\x01\x00"
    else:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + http_port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise RuntimeError("flow closed during set-up")
        reply += chunk
    assert reply[1] == 0, reply
    return s


def latency(port, user, password, http_port, count):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        s = open_flow(port, user, password, http_port)
        times.append(time.perf_counter() - start)
        s.close()
    times.sort()
    print(f"median {statistics.median(times) * 1000:.3f} ms  p99 {times[int(len(times) * 0.99) - 1] * 1000:.3f} ms")


def parallel(port, user, password, http_port, path, flows):
    totals = [0] * flows

    def one(i):
        s = open_flow(port, user, password, http_port)
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n".encode())
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            totals[i] += len(chunk)
        s.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(flows)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    print(f"{sum(totals) / elapsed / 1e6:.1f} MB/s  ({sum(totals) / 1e6:.0f} MB in {elapsed:.2f} s)")


if __name__ == "__main__":
    mode, port, user, password, http_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    if mode == "latency":
        latency(port, user, password, http_port, int(sys.argv[6]))
    else:
        parallel(port, user, password, http_port, sys.argv[6], int(sys.argv[7]))
