#!/usr/bin/python3
"""Loopback HTTP and HTTPS server for the update tests, run as a CTest fixture.

  serve.py start <dir> <http port> <https port> <silent port> <trickling TLS port> <mirror port>
                                                  starts in the background once all listen
  serve.py stop <dir>                             stops it

The silent port accepts connections and never sends a byte (over https: a TLS handshake that
never finishes); the trickling TLS port answers a TLS handshake one byte every 300 ms; the mirror port serves
what the http port does, as a second host would. <dir> receives the self-signed certificate (made with openssl), the pid file, and the files
served under /file/. Endpoints:
  /echo?status=N&body=TEXT            answers N (default 200) with TEXT as the body
  /redirect/N                         302 to /redirect/N-1; /redirect/0 answers "arrived"
  /hang                               reads the request and never answers
  /stall?bytes=N                      announces 1 MB, sends N bytes, then nothing more
  /short                              announces 1000 bytes, sends 10, then closes
  /big?announce=N[&unannounced=1]     announces N bytes and sends zeros as fast as it can;
                                      with unannounced, no length: the close ends the body
  /trickle?every=MS[&head=1]          sends one byte every MS ms: of the body, or from the
                                      status line on
  /file/NAME                          the file NAME from <dir>/files; with hold-signature=KEY a
                                      signature file (NAME ending in .minisig) is never answered
  /seen?key=KEY                       how many requests with key=KEY (hold-signature=KEY) have
                                      come as far as the point where they are held
With key=KEY, /hang, /stall and /trickle count as seen: /hang on arrival, the others once the
head is out. The silent listener counts each connection as "silent", the trickling TLS one as
"trickle-tls".
Requests in absolute form (as a proxy receives them) are answered the same way, with the
body of /echo prefixed by "proxied "; /proxy-auth asks for the proxy's Basic credentials and
answers with them.
"""
import base64
import http.server
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


seen = {}
seen_lock = threading.Lock()


def note(key):
    if key:
        with seen_lock:
            seen[key] = seen.get(key, 0) + 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        proxied = self.path.startswith("http://")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True, encoding="latin-1")
        path = url.path
        key = query.get("key", [None])[0]
        if path == "/echo":
            body = query.get("body", [""])[0].encode("latin-1")
            if proxied:
                body = b"proxied " + body
            self.answer(int(query.get("status", ["200"])[0]), body)
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                self.answer(200, b"arrived")
            else:
                self.answer(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        elif path == "/seen":
            with seen_lock:
                count = seen.get(query["key"][0], 0)
            self.answer(200, str(count).encode())
        elif path == "/hang":
            note(key)
            time.sleep(600)
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(b"x" * int(query.get("bytes", ["10"])[0]))
            self.wfile.flush()
            note(key)
            time.sleep(600)
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.close_connection = True
        elif path == "/big":
            announced = int(query["announce"][0])
            self.send_response(200)
            if "unannounced" in query:
                self.send_header("Connection", "close")
            else:
                self.send_header("Content-Length", str(announced))
            self.end_headers()
            chunk = bytes(1 << 20)
            try:
                while announced > 0:
                    self.wfile.write(chunk[:announced])
                    announced -= len(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/trickle":
            every = int(query.get("every", ["1000"])[0]) / 1000
            body = b"{" + b" " * 998 + b"}"
            whole = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
            if "head" not in query:
                self.wfile.write(whole[:whole.index(b"\r\n\r\n") + 4])
                self.wfile.flush()
                whole = body
            note(key)
            try:
                for i in range(len(whole)):
                    self.wfile.write(whole[i:i + 1])
                    time.sleep(every)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/proxy-auth" and proxied:
            given = self.headers.get("Proxy-Authorization", "")
            if not given.startswith("Basic "):
                self.answer(407, b"", [("Proxy-Authenticate", 'Basic realm="test"')])
            else:
                self.answer(200, b"proxied " + base64.b64decode(given[6:]))
        elif path.startswith("/file/"):
            name = os.path.basename(path)
            if name.endswith(".minisig") and "hold-signature" in query:
                note(query["hold-signature"][0])
                time.sleep(600)
                return
            try:
                with open(os.path.join(self.root, "files", name), "rb") as f:
                    data = f.read()
            except OSError:
                self.answer(404, b"<html><body>Not found</body></html>")
                return
            self.answer(200, data)
        else:
            self.answer(404, b"<html><body>Not found</body></html>")


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


def listening(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    return listener


def silent(listener):
    held = []
    while True:
        held.append(listener.accept()[0])
        note("silent")


def trickle_tls(conn, context):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            incoming.write(data)
            try:
                tls.do_handshake()
            except ssl.SSLWantReadError:
                pass
            pending = outgoing.read()
            for i in range(len(pending)):
                conn.sendall(pending[i:i + 1])
                time.sleep(0.3)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def trickling_tls(listener, context):
    while True:
        conn = listener.accept()[0]
        note("trickle-tls")
        threading.Thread(target=trickle_tls, args=(conn, context), daemon=True).start()


def serve(root, http_port, https_port, silent_port, trickle_port, mirror_port, ready):
    Handler.root = root
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    plain = Server(("127.0.0.1", http_port), Handler)
    mirror = Server(("127.0.0.1", mirror_port), Handler)
    secure = Server(("127.0.0.1", https_port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for s in (plain, mirror, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    # Bound here, before "ok": the tests may connect as soon as the start command returns.
    threading.Thread(target=silent, args=(listening(silent_port),), daemon=True).start()
    threading.Thread(target=trickling_tls, args=(listening(trickle_port), context), daemon=True).start()
    os.write(ready, b"ok")
    os.close(ready)
    signal.sigwait([signal.SIGTERM])


def pid_file(root):
    return os.path.join(root, "server.pid")


def stop(root):
    try:
        with open(pid_file(root)) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.05)
    except (OSError, ValueError):
        pass
    try:
        os.remove(pid_file(root))
    except OSError:
        pass


def main():
    if sys.argv[1] == "stop":
        stop(sys.argv[2])
        return
    root = sys.argv[2]
    http_port, https_port, silent_port, trickle_port, mirror_port = (int(a) for a in sys.argv[3:8])
    os.makedirs(os.path.join(root, "files"), exist_ok=True)
    stop(root)
    r, w = os.pipe()
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        try:
            serve(root, http_port, https_port, silent_port, trickle_port, mirror_port, w)
        finally:
            os._exit(0)
    os.close(w)
    ok = os.read(r, 2) == b"ok"
    if not ok:
        sys.exit("update test server did not start")
    with open(pid_file(root), "w") as f:
        f.write(str(pid))
    # The ports answer before the tests begin.
    for port in (http_port, https_port, silent_port, trickle_port, mirror_port):
        socket.create_connection(("127.0.0.1", port), timeout=10).close()


if __name__ == "__main__":
    main()
