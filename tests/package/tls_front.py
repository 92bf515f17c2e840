"""A TLS front for the package test: accepts TLS on 127.0.0.1:PORT with CERT and KEY and hands
each connection's bytes on to the plain HTTP server at BACKEND (host:port), both ways.

    python3 tls_front.py CERT KEY PORT BACKEND

Prints its URL on the first line once it listens."""
import socket
import ssl
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn, backend):
    host, port = backend.rsplit(":", 1)
    try:
        up = socket.create_connection((host, int(port)))
    except OSError:
        conn.close()
        return
    threading.Thread(target=pump, args=(conn, up), daemon=True).start()
    pump(up, conn)


def main():
    cert, key, port, backend = sys.argv[1:5]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", int(port)))
    print(f"https://127.0.0.1:{listener.getsockname()[1]}", flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            # A client that refuses the certificate ends its handshake here.
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, backend), daemon=True).start()


main()
