#!/usr/bin/python3
"""A CalDAV server that takes Digest authentication only (MD5, qop=auth), as the stock
set-ups of some PHP CalDAV servers do: a request whose Digest answer checks out goes on to
the server behind it, any other gets 401 with a fresh nonce. Each request adds a line to
the log: its method, its Depth header ("-" for none) and "digest" or "refused".

usage: digest_proxy.py PORT BACKEND_PORT USER PASSWORD LOG
"""
import hashlib
import http.client
import http.server
import os
import re
import sys

PORT, BACKEND, USER, PASSWORD, LOG = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
REALM = "mirukare-test"
HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "host", "content-length",
       "authorization"}
nonces = set()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def fields(header):
    return {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]*))', header)}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer_checks_out(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            return False
        f = fields(auth[len("Digest "):])
        if f.get("username") != USER or f.get("realm") != REALM or f.get("nonce") not in nonces:
            return False
        if f.get("qop") != "auth" or f.get("uri") != self.path:
            return False
        ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
        ha2 = md5(f"{self.command}:{f['uri']}")
        return f.get("response") == md5(f"{ha1}:{f['nonce']}:{f.get('nc')}:{f.get('cnonce')}:auth:{ha2}")

    def handle_any(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        ok = self.answer_checks_out()
        with open(LOG, "a") as log:
            log.write(f"{self.command} {self.headers.get('Depth', '-')} {'digest' if ok else 'refused'}\n")
        if not ok:
            nonce = os.urandom(16).hex()
            nonces.add(nonce)
            text = b"Digest only"
            self.send_response(401)
            self.send_header("WWW-Authenticate", f'Digest realm="{REALM}", qop="auth", algorithm=MD5, nonce="{nonce}"')
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
            return
        conn = http.client.HTTPConnection("127.0.0.1", BACKEND)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        conn.request(self.command, self.path, body=body, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
        self.send_response(reply.status, reply.reason)
        for k, v in reply.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
