#!/usr/bin/env python3
"""A plain TCP entry for iperf3, which has no SOCKS support.

Usage: forward.py LISTEN_PORT SOCKS_PORT TARGET_PORT

Each accepted connection is opened through the SOCKS5 proxy on SOCKS_PORT to
127.0.0.1:TARGET_PORT, then both directions are moved with splice(2) through a
pipe, so the bytes never enter this process. The same forwarder stands in
front of both proxies being compared.
"""
import os
import socket
import struct
import sys
import threading


def socks_connect(socks_port, target_port):
    s = socket.create_connection(("127.0.0.1", socks_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("SOCKS5 greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise OSError("SOCKS5 connect failed")
        reply += chunk
    if reply[1] != 0:
        raise OSError("SOCKS5 connect refused")
    return s


def pump(src, dst):
    r, w = os.pipe()
    try:
        while True:
            n = os.splice(src.fileno(), w, 1 << 20)
            if n == 0:
                break
            while n > 0:
                n -= os.splice(r, dst.fileno(), n)
    except OSError:
        pass
    finally:
        os.close(r)
        os.close(w)
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def handle(client, socks_port, target_port):
    try:
        up = socks_connect(socks_port, target_port)
    except OSError:
        client.close()
        return
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t = threading.Thread(target=pump, args=(client, up), daemon=True)
    t.start()
    pump(up, client)
    t.join()
    client.close()
    up.close()


def main():
    listen_port, socks_port, target_port = map(int, sys.argv[1:4])
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", listen_port))
    srv.listen(256)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn, socks_port, target_port), daemon=True).start()


if __name__ == "__main__":
    main()
