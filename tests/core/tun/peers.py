"""Hosts of the TUN test's server namespace: a web server on 8080 that names the address it
was reached at, a UDP echo on 9999, and DNS on 53 (UDP) and 853 (DNS over TLS) that knows the
test's names. Binds to every address the namespace has; runs until killed."""
import socket, socketserver, ssl, struct, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NAMES = {
    b"site.velmora.test": "93.184.216.34",
    b"direct.velmora.test": "198.51.100.7",
    b"late.velmora.test": "198.51.100.8",
}


def answer(query: bytes) -> bytes:
    """A reply to a one-question query: A records for NAMES, NXDOMAIN for others, empty for AAAA."""
    (qid, flags, qd) = struct.unpack("!HHH", query[:6])
    pos, labels = 12, []
    while query[pos]:
        n = query[pos]
        labels.append(query[pos + 1 : pos + 1 + n])
        pos += 1 + n
    question = query[12 : pos + 5]
    qtype = struct.unpack("!H", query[pos + 1 : pos + 3])[0]
    name = b".".join(labels).lower()
    ip = NAMES.get(name)
    rcode = 0 if ip else 3
    answers = b""
    if ip and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + socket.inet_aton(ip)
    count = 1 if answers else 0
    return struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, count, 0, 0) + question + answers


class Web(BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"hello from {self.server.server_address[0]} for {self.headers.get('Host')}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def web(addr):
    ThreadingHTTPServer((addr, 8080), Web).serve_forever()


def echo(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 9999))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(b"echo:" + data, peer)


def dns_udp(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(answer(data), peer)


def dns_tls(addr, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, 853))
    ls.listen(64)

    def serve(c):
        try:
            with ctx.wrap_socket(c, server_side=True) as t:
                while True:
                    head = t.recv(2)
                    if len(head) < 2:
                        return
                    n = struct.unpack("!H", head)[0]
                    q = b""
                    while len(q) < n:
                        more = t.recv(n - len(q))
                        if not more:
                            return
                        q += more
                    a = answer(q)
                    t.sendall(struct.pack("!H", len(a)) + a)
        except (OSError, ssl.SSLError):
            pass

    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    cert, key = sys.argv[1], sys.argv[2]
    jobs = [(web, ("93.184.216.34",)), (web, ("198.51.100.7",)), (echo, ("93.184.216.35",)), (echo, ("198.51.100.7",)),
            (dns_udp, ("223.5.5.5",)), (dns_tls, ("8.8.8.8", cert, key))]
    for fn, args in jobs:
        threading.Thread(target=fn, args=args, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()
