#!/usr/bin/python3
"""Loopback HTTP and HTTPS server for the update tests, run as a CTest fixture.

  serve.py start <dir> <http port> <https port>   starts in the background once both listen
  serve.py stop <dir>                             stops it

<dir> receives the self-signed certificate (made with openssl), the pid file, and the files
served under /file/. Endpoints:
  /echo?status=N&body=TEXT            answers N (default 200) with TEXT as the body
  /redirect/N                         302 to /redirect/N-1; /redirect/0 answers "arrived"
  /hang                               reads the request and never answers
  /stall?bytes=N                      announces 1 MB, sends N bytes, then nothing more
  /file/NAME                          the file NAME from <dir>/files
Requests in absolute form (as a proxy receives them) are answered the same way, with the
body of /echo prefixed by "proxied ".
"""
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
        elif path == "/hang":
            time.sleep(600)
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            self.wfile.write(b"x" * int(query.get("bytes", ["10"])[0]))
            self.wfile.flush()
            time.sleep(600)
        elif path.startswith("/file/"):
            name = os.path.basename(path)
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


def serve(root, http_port, https_port, ready):
    Handler.root = root
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    plain = Server(("127.0.0.1", http_port), Handler)
    secure = Server(("127.0.0.1", https_port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    for s in (plain, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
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
    root, http_port, https_port = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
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
            serve(root, http_port, https_port, w)
        finally:
            os._exit(0)
    os.close(w)
    ok = os.read(r, 2) == b"ok"
    if not ok:
        sys.exit("update test server did not start")
    with open(pid_file(root), "w") as f:
        f.write(str(pid))
    # Both ports answer before the tests begin.
    for port in (http_port, https_port):
        socket.create_connection(("127.0.0.1", port), timeout=10).close()


if __name__ == "__main__":
    main()
