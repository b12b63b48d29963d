"""Sends one ICMP echo request for DESTINATION as a raw Ethernet frame on INTERFACE to the link-layer address MAC,
whatever the sender's own routes say: a request for an address no route leads out to (127.0.0.1), or one sent to
the broadcast address.
    echo_frame.py INTERFACE MAC DESTINATION [SOURCE]"""
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


interface, mac, destination = sys.argv[1:4]
source = sys.argv[4] if len(sys.argv) > 4 else '198.18.0.1'
with open('/sys/class/net/%s/address' % interface) as f:
    own = bytes.fromhex(f.read().strip().replace(':', ''))
icmp = struct.pack('!BBHHH', 8, 0, 0, 0x4242, 1) + b'pvz-echo' * 7
icmp = icmp[:2] + struct.pack('!H', checksum(icmp)) + icmp[4:]
head = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(icmp), 1, 0, 64, 1, 0, socket.inet_aton(source),
                   socket.inet_aton(destination))
head = head[:10] + struct.pack('!H', checksum(head)) + head[12:]
frame = bytes.fromhex(mac.replace(':', '')) + own + b'\x08\x00' + head + icmp
with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
    s.bind((interface, 0))
    s.send(frame)
