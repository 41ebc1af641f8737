"""Keeps N connections to a FastCGI endpoint open that never finish their
request: each sends the start of one (its BEGIN_REQUEST record and part of
its parameters) and then nothing; one that the endpoint closes is opened
again at once. Prints "ready" once all N are open, then runs until killed.
  fcgi_stall.py HOST:PORT N"""

import selectors
import socket
import struct
import sys


def start_of_request():
    begin = struct.pack(">BBHHBB", 1, 1, 1, 8, 0, 0) + struct.pack(">HB5x", 1, 0)
    params = struct.pack(">BBHHBB", 1, 4, 1, 40, 0, 0)
    return begin + params + b"\x0e\x02CONTENT_LENGTH"  # cut within the parameters


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    count = int(sys.argv[2])
    data = start_of_request()
    sel = selectors.DefaultSelector()

    def open_one():
        sock = socket.create_connection((host, int(port)))
        sock.sendall(data)
        sel.register(sock, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            sock = key.fileobj
            try:
                closed = sock.recv(4096) == b""
            except OSError:
                closed = True
            if closed:
                sel.unregister(sock)
                sock.close()
                open_one()


if __name__ == "__main__":
    main()
