"""Ways out of a machine, one packet or connection each, for the kill
switch's leak suites (src/killswitch/linux/leak_test.py and
killswitch_world_test.py). Each runs inside the client namespace, never
fails, and leaves the verdict to counters on the far side."""

import socket
import struct

SO_MARK = getattr(socket, "SO_MARK", 36)
SO_BINDTODEVICE = getattr(socket, "SO_BINDTODEVICE", 25)


def _family(dst):
    return socket.AF_INET6 if ":" in dst else socket.AF_INET


def _options(s, mark, device):
    if mark:
        s.setsockopt(socket.SOL_SOCKET, SO_MARK, mark)
    if device:
        s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, device.encode())


def icmp_echo(dst, mark=0):
    """One echo request from a raw socket (no ping program needed)."""
    if _family(dst) == socket.AF_INET6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        body = struct.pack("!BBHHH", 128, 0, 0, 0x51, 1) + b"qorv"  # the kernel fills the checksum
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        body = struct.pack("!BBHHH", 8, 0, 0, 0x51, 1) + b"qorv"
        csum = sum((body[i] << 8) + body[i + 1] for i in range(0, len(body), 2))
        csum = (csum >> 16) + (csum & 0xFFFF)
        csum = ~(csum + (csum >> 16)) & 0xFFFF
        body = body[:2] + struct.pack("!H", csum) + body[4:]
    _options(s, mark, None)
    try:
        s.sendto(body, (dst, 0))
    except OSError:
        pass
    s.close()


def tcp(dst, port, mark=0, device=None, src_port=0):
    """Connects and, when that works, sends a request and waits a moment:
    a tunnel's stack accepts at once and only then dials out."""
    s = socket.socket(_family(dst), socket.SOCK_STREAM)
    _options(s, mark, device)
    if src_port:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("::" if _family(dst) == socket.AF_INET6 else "0.0.0.0", src_port))
    s.settimeout(1.0)
    try:
        s.connect((dst, port))
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.recv(100)
    except OSError:
        pass
    s.close()


def udp(dst, port, payload=b"qorv", mark=0, device=None, src_port=0, broadcast=False):
    s = socket.socket(_family(dst), socket.SOCK_DGRAM)
    _options(s, mark, device)
    if broadcast:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if src_port:
        s.bind(("::" if _family(dst) == socket.AF_INET6 else "0.0.0.0", src_port))
    try:
        s.sendto(payload, (dst, port))
    except OSError:
        pass
    s.close()


def dns_query(name="qorv.test"):
    q = struct.pack("!HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", 1, 1)
