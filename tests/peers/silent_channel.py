#!/usr/bin/env python3
"""A release channel that takes TCP connections and never answers TLS.

Usage: silent_channel.py CERT KEY ROOT PORT READY (the arguments of
release_channel.py; the certificate and key are not used). Listens on
127.0.0.1:PORT, holds every connection it accepts without sending a byte, and
appends to ROOT/connections.log one line "open N" when connection N is
accepted and "closed N" when its client has closed it. Creates READY once it
listens; ends with its parent process.
"""
import ctypes
import os
import selectors
import signal
import socket
import sys


def main():
    _, _, root, port, ready = sys.argv[1:6]
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    log = open(os.path.join(root, "connections.log"), "a", buffering=1)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(port)))
    listener.listen(1024)
    events = selectors.DefaultSelector()
    events.register(listener, selectors.EVENT_READ, None)
    open(ready, "w").close()
    count = 0
    while True:
        for key, _ in events.select():
            if key.data is None:
                connection, _ = listener.accept()
                count += 1
                events.register(connection, selectors.EVENT_READ, count)
                log.write(f"open {count}\n")
                continue
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                events.unregister(key.fileobj)
                key.fileobj.close()
                log.write(f"closed {key.data}\n")


if __name__ == "__main__":
    main()
