#!/usr/bin/env python3
"""Hostile-page probes against a running agent on loopback; prints one JSON line per probe.

  limits-probe.py PORT PID

never-reads: a page sends ping requests for --seconds without reading a reply; the agent's VmRSS growth and
             whether the agent paused reading (requests it could send) or closed the connection.
stalled:     20,000 TCP connections (fewer when this process may not open that many) that never start TLS, then the time a new page needs for TLS, upgrade
             and greeting, and the agent's VmRSS growth.
huge-frame:  a binary frame header announcing 2^63 bytes: the close code, and the agent's VmRSS growth.
Every probe ends by timing a fresh page's greeting (other pages served).
"""
import json, os, resource, socket, ssl, struct, sys, time

port, pid = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE


def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])


def frame(opcode, payload, length=None):
    n = len(payload) if length is None else length
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is


def page(timeout=30):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              b"Origin: http://localhost:8000\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise RuntimeError("closed during the upgrade")
        head += chunk
    assert b" 101 " in head.split(b"\r\n")[0], head
    return s


def read_frame(s):
    def exact(n):
        b = b""
        while len(b) < n:
            c = s.recv(n - len(b))
            if not c:
                return None
            b += c
        return b
    h = exact(2)
    if h is None:
        return None
    n = h[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    return h[0] & 0x0F, exact(n)


def greeting_seconds():
    start = time.monotonic()
    s = page()
    read_frame(s)
    s.close()
    return round(time.monotonic() - start, 3)


def never_reads(seconds=30):
    before = rss()
    s = page()
    s.settimeout(0.5)
    request = frame(1, b'{"id":"p","type":"ping","data":"{}"}')
    sent = 0
    peak = before
    end = time.monotonic() + seconds
    blocked = False
    while time.monotonic() < end:
        try:
            s.sendall(request * 64)
            sent += 64
        except (socket.timeout, ssl.SSLWantWriteError):
            blocked = True
        except OSError:
            break
        peak = max(peak, rss())
    s.close()
    print(json.dumps({"probe": "never-reads", "seconds": seconds, "requests_sent": sent,
                      "sender_blocked": blocked, "rss_before_kib": before, "rss_peak_kib": peak,
                      "rss_growth_mib": round((peak - before) / 1024, 1),
                      "fresh_page_greeting_s": greeting_seconds()}))


def stalled(count=20000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # This process needs a few descriptors of its own besides the stalled ones.
    if hard != resource.RLIM_INFINITY:
        count = min(count, hard - 64)
    before = rss()
    socks = []
    start = time.monotonic()
    for _ in range(count):
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=30))
    opened = round(time.monotonic() - start, 1)
    peak = rss()
    wait = greeting_seconds()
    peak = max(peak, rss())
    dropped = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                dropped += 1
        except BlockingIOError:
            pass
    for s in socks:
        s.close()
    print(json.dumps({"probe": "stalled", "connections": count, "open_seconds": opened,
                      "dropped_by_agent": dropped, "new_page_greeting_s": wait, "rss_before_kib": before,
                      "rss_peak_kib": peak, "rss_growth_mib": round((peak - before) / 1024, 1)}))


def huge_frame():
    before = rss()
    s = page()
    read_frame(s)  # greeting
    s.sendall(frame(2, b"abc", length=1 << 63))
    code = None
    while True:
        f = read_frame(s)
        if f is None:
            break
        if f[0] == 8:
            code = struct.unpack(">H", f[1][:2])[0] if len(f[1]) >= 2 else 0
            break
    s.close()
    print(json.dumps({"probe": "huge-frame", "length": 1 << 63, "close_code": code,
                      "rss_growth_mib": round((rss() - before) / 1024, 1),
                      "fresh_page_greeting_s": greeting_seconds()}))


for probe in sys.argv[3:] or ["huge-frame", "never-reads", "stalled"]:
    {"never-reads": never_reads, "stalled": stalled, "huge-frame": huge_frame}[probe]()
