#!/usr/bin/env python3
"""SOCKS5 load for the tunnel benchmark. Each run starts its own loopback
target with a deep accept queue, so the target never limits the figures.

  socks_probe.py latency PORT USER PASS COUNT
      COUNT flows one after another (greeting, authentication, CONNECT,
      reply); prints the median and p99 set-up time.
  socks_probe.py parallel PORT USER PASS FLOWS BYTES
      FLOWS concurrent flows, each receiving BYTES from the target; prints
      the total rate.
  socks_probe.py startup PORT COMMAND...
      Starts COMMAND; prints the milliseconds from its start until PORT
      takes a connection, then ends it.
"""
import socket
import statistics
import subprocess
import sys
import threading
import time


def start_target(send_bytes):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4096)
    chunk = bytes(1 << 20)

    def serve(conn):
        with conn:
            left = send_bytes
            while left > 0:
                n = min(left, len(chunk))
                conn.sendall(memoryview(chunk)[:n])
                left -= n

    def accept_loop():
        while True:
            conn, _ = server.accept()
            if send_bytes:
                threading.Thread(target=serve, args=(conn,), daemon=True).start()
            else:
                conn.close()

    threading.Thread(target=accept_loop, daemon=True).start()
    return server.getsockname()[1]


def open_flow(port, user, password, target_port):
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
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise RuntimeError("flow closed during set-up")
        reply += chunk
    assert reply[1] == 0, reply
    return s


def latency(port, user, password, count):
    target = start_target(0)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        s = open_flow(port, user, password, target)
        times.append(time.perf_counter() - start)
        s.close()
    times.sort()
    print(f"median {statistics.median(times) * 1000:.3f} ms  p99 {times[int(len(times) * 0.99) - 1] * 1000:.3f} ms")


def parallel(port, user, password, flows, size):
    target = start_target(size)
    totals = [0] * flows

    def one(i):
        s = open_flow(port, user, password, target)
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
    assert sum(totals) == flows * size, (sum(totals), flows * size)
    print(f"{sum(totals) / elapsed / 1e6:.0f} MB/s  ({sum(totals) / 1e6:.0f} MB in {elapsed:.2f} s)")


def startup(port, command):
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except ConnectionRefusedError:
                if process.poll() is not None or time.perf_counter() - start > 10:
                    raise RuntimeError("the client did not open its port")
                time.sleep(0.0002)
        print(f"{(time.perf_counter() - start) * 1000:.1f}")
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    if sys.argv[1] == "startup":
        startup(int(sys.argv[2]), sys.argv[3:])
        sys.exit(0)
    mode, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "latency":
        latency(port, user, password, int(sys.argv[5]))
    else:
        parallel(port, user, password, int(sys.argv[5]), int(sys.argv[6]))
