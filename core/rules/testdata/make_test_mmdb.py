#!/usr/bin/env python3
"""Writes test.mmdb: a tiny MaxMind-format country database for the GEOIP tests.

IPv4 tree, 24-bit records. Networks:
  1.0.1.0/24  -> CN
  8.8.8.0/24  -> US
  203.0.113.0/24 -> JP
Run it from this folder; the output is committed beside it.
"""
import struct

NETWORKS = [("1.0.1.0", 24, "CN"), ("8.8.8.0", 24, "US"), ("203.0.113.0", 24, "JP")]


def ctrl(type_, size):
    if type_ <= 7:
        return bytes([(type_ << 5) | size])
    return bytes([size, type_ - 7])  # extended type


def string(s):
    b = s.encode()
    assert len(b) < 29
    return ctrl(2, len(b)) + b


def uint(type_, value, width):
    return ctrl(type_, width) + value.to_bytes(width, "big")


def mapping(pairs):
    out = ctrl(7, len(pairs))
    for k, v in pairs:
        out += string(k) + v
    return out


def array(items):
    return ctrl(11, len(items)) + b"".join(items)


def build():
    # Data section: one record per country.
    data = b""
    offsets = {}
    for _, _, cc in NETWORKS:
        if cc not in offsets:
            offsets[cc] = len(data)
            data += mapping([("country", mapping([("iso_code", string(cc))]))])

    # Binary trie over the address bits; node 0 is the root.
    nodes = [[None, None]]
    for ip, prefix, cc in NETWORKS:
        bits = int.from_bytes(bytes(int(p) for p in ip.split(".")), "big")
        node = 0
        for i in range(prefix):
            bit = (bits >> (31 - i)) & 1
            if i == prefix - 1:
                nodes[node][bit] = ("data", cc)
            else:
                if nodes[node][bit] is None:
                    nodes.append([None, None])
                    nodes[node][bit] = ("node", len(nodes) - 1)
                node = nodes[node][bit][1]
    count = len(nodes)

    def record(r):
        if r is None:
            return count  # no data
        if r[0] == "node":
            return r[1]
        return count + 16 + offsets[r[1]]

    tree = b"".join(record(l).to_bytes(3, "big") + record(r).to_bytes(3, "big") for l, r in nodes)
    meta = mapping([
        ("node_count", uint(6, count, 4)),
        ("record_size", uint(5, 24, 2)),
        ("ip_version", uint(5, 4, 2)),
        ("database_type", string("VUSK-Test-Country")),
        ("languages", array([string("en")])),
        ("binary_format_major_version", uint(5, 2, 2)),
        ("binary_format_minor_version", uint(5, 0, 2)),
        ("build_epoch", uint(9, 1700000000, 8)),
        ("description", mapping([("en", string("test countries"))])),
    ])
    return tree + bytes(16) + data + b"\xab\xcd\xefMaxMind.com" + meta


if __name__ == "__main__":
    with open("test.mmdb", "wb") as f:
        f.write(build())
