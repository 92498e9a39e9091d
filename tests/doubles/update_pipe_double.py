#!/usr/bin/env python3
"""Serves the service's update pipe for launcher tests.

    update_pipe_double.py <socket> <log> <reply>...

Listens on <socket> (the update pipe under the platform root: one AF_UNIX
stream, each message a 4-byte little-endian length and its bytes) and answers
the n-th connection with the n-th reply text, the last one once they run out.
Appends a line per connection to <log>: the wall-clock time of the reply in
seconds and the request text.
"""

import os
import socket
import struct
import sys
import time


def receive_exactly(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    path, log_path, replies = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    # Bound and listening before the name appears: no client finds it half up.
    staging = path + ".double"
    if os.path.exists(staging):
        os.unlink(staging)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(staging)
    listener.listen(16)
    os.rename(staging, path)
    served = 0
    while True:
        connection, _ = listener.accept()
        with connection:
            header = receive_exactly(connection, 4)
            request = b""
            if header is not None:
                request = receive_exactly(connection, struct.unpack("<I", header)[0]) or b""
            reply = replies[min(served, len(replies) - 1)].encode()
            served += 1
            try:
                connection.sendall(struct.pack("<I", len(reply)) + reply)
            except OSError:
                pass
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(f"{time.time():.6f} {request.decode(errors='replace')}\n")


if __name__ == "__main__":
    main()
