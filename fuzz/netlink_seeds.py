#!/usr/bin/env python3
"""Writes the seed corpora of the netlink fuzz targets (fuzz_get_device,
fuzz_list_devices, fuzz_family_lookup) in the input form of
netlink_script.h: an options byte, then datagrams, each after its 16-bit
little-endian length.  Run it from anywhere; it rewrites
fuzz/corpus/{get_device,list_devices,family_lookup}."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

NLM_F_MULTI, NLM_F_DUMP_INTR = 0x2, 0x10
NLMSG_ERROR, NLMSG_DONE = 2, 3
GENL_ID_CTRL, WG_FAMILY = 0x10, 0x1d
AF_INET, AF_INET6 = 2, 10
EINTR_RECORD = 0x8000  # a receive failing with EINTR (first entry of the table)
ENOENT, ENODEV, EACCES = 2, 19, 13

OPT_STAMP, OPT_FAMILY = 1, 2


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(t, payload):
    return pad(struct.pack("<HH", 4 + len(payload), t) + payload)


def nest(t, *parts):
    body = b"".join(parts)
    return struct.pack("<HH", 4 + len(body), t | 0x8000) + body


def u8(t, v): return attr(t, struct.pack("<B", v))
def u16(t, v): return attr(t, struct.pack("<H", v))
def u32(t, v): return attr(t, struct.pack("<I", v))
def u64(t, v): return attr(t, struct.pack("<Q", v))
def strz(t, s): return attr(t, s.encode() + b"\0")


def msg(mtype, payload, flags=0, seq=0, pid=0):
    return struct.pack("<IHHII", 16 + len(payload), mtype, flags, seq, pid) + payload


def genl(cmd, version, *attrs):
    return struct.pack("<BBH", cmd, version, 0) + b"".join(attrs)


def ack(error=0):
    return msg(NLMSG_ERROR, struct.pack("<i", error) + struct.pack("<IHHII", 16, 0, 0, 0, 0))


def done(error=0, flags=NLM_F_MULTI, with_error=True):
    return msg(NLMSG_DONE, struct.pack("<i", error) if with_error else b"", flags)


def family(fid=WG_FAMILY, id_attr=None, extra=b""):
    ida = id_attr if id_attr is not None else u16(1, fid)
    return msg(GENL_ID_CTRL, genl(1, 2, strz(2, "wireguard"), ida, u32(3, 1), u32(4, 0), u32(5, 8), extra))


def script(options, *datagrams):
    out = bytes([options])
    for d in datagrams:
        if isinstance(d, int):
            out += struct.pack("<H", d)
        else:
            out += struct.pack("<H", len(d)) + d
    return out


# --- WG_CMD_GET_DEVICE dumps ---------------------------------------------

KEY_A, KEY_B, KEY_C = bytes(range(32)), bytes(range(32, 64)), bytes([0xee] * 32)


def allowed(family_, addr, cidr):
    return nest(0, u8(3, cidr), u16(1, family_), attr(2, addr))


def v4(a, b, c, d): return bytes([a, b, c, d])


def endpoint4(port, addr):
    return attr(4, struct.pack("<H", AF_INET) + struct.pack(">H", port) + addr + b"\0" * 8)


def endpoint6(port, addr16):
    return attr(4, struct.pack("<H", AF_INET6) + struct.pack(">H", port) + b"\0" * 4 + addr16 + b"\0" * 4)


def peer(key, *rest, psk=b"\0" * 32):
    return nest(0, attr(1, key), attr(2, psk), attr(6, b"\0" * 16), u16(5, 25), u64(8, 100),
                u64(7, 200), u32(10, 1), *rest)


def device_msg(*attrs, flags=NLM_F_MULTI):
    return msg(WG_FAMILY, genl(0, 1, *attrs), flags)


def device_head(name="wg1"):
    return [u16(6, 51820), u32(7, 0), u32(1, 7), strz(2, name), attr(3, KEY_A), attr(4, KEY_B)]


def get_device_seeds():
    both = OPT_STAMP | OPT_FAMILY
    ips_a = nest(9, allowed(AF_INET, v4(10, 9, 0, 2), 32), allowed(AF_INET6, b"\xfd" + b"\0" * 14 + b"\1", 128))
    return {
        "no_peers": script(both, device_msg(*device_head()) + done()),
        "one_peer": script(both, device_msg(*device_head(), nest(8, peer(KEY_C, endpoint4(51820, v4(192, 0, 2, 7)), ips_a)))
                           + done()),
        "split_peer_three_parts": script(
            both | 0x40,
            device_msg(*device_head(), nest(8, peer(KEY_C, nest(9, allowed(AF_INET, v4(10, 0, 0, 1), 32))))),
            device_msg(nest(8, nest(0, attr(1, KEY_C), nest(9, allowed(AF_INET, v4(10, 0, 0, 2), 32))))),
            device_msg(nest(8, nest(0, attr(1, KEY_C), nest(9, allowed(AF_INET, v4(10, 0, 0, 3), 32))),
                            peer(KEY_A, psk=KEY_B))) + done()),
        "long_name": script(both, device_msg(*device_head("averyveryverylongname")) + done()),
        "dump_error_at_end": script(both, device_msg(*device_head()) + done(-ENODEV)),
        "error_ack": script(both, ack(-ENODEV)),
        "peer_without_key": script(both, device_msg(*device_head(), nest(8, nest(0, u16(5, 25)))) + done()),
        "bad_allowed_family": script(both, device_msg(*device_head(), nest(8, peer(KEY_C, nest(9, allowed(7, v4(1, 2, 3, 4), 8)))))
                                     + done()),
        "cidr_too_long": script(both, device_msg(*device_head(), nest(8, peer(KEY_C, nest(9, allowed(AF_INET, v4(1, 2, 3, 4), 33)))))
                                + done()),
        "v6_endpoints": script(both, device_msg(*device_head(), nest(8,
                               peer(KEY_A, endpoint6(51820, b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\1")),
                               peer(KEY_B, attr(4, struct.pack("<H", AF_INET6) + b"\0" * 14)),
                               peer(KEY_C, nest(9, allowed(AF_INET6, v4(10, 1, 2, 3), 64))))) + done()),
        "interrupted_then_whole": script(
            both, device_msg(*device_head(), flags=NLM_F_MULTI | NLM_F_DUMP_INTR),
            family(), ack(), device_msg(*device_head()) + done()),
        "receive_interrupted": script(both, EINTR_RECORD, family(), ack(), device_msg(*device_head()) + done()),
        "lookup_in_input": script(OPT_STAMP, family(), ack(), device_msg(*device_head()) + done()),
        "unstamped": script(OPT_FAMILY, device_msg(*device_head()) + done()),
        # A length of 2 GiB or more once ran libmnl's walk off the buffer.
        "message_length_over_2gib": script(both | OPT_STAMP, struct.pack("<IHHII", 0xFFFFFFF0, WG_FAMILY, NLM_F_MULTI, 0, 0)
                                           + genl(0, 1, u32(1, 7))),
        "odd_lengths": script(both, device_msg(u32(1, 7), attr(2, b""), attr(3, KEY_A[:31]), u16(6, 1)[:6] + b"\0\0",
                                               u8(7, 1), nest(8, peer(KEY_C, attr(6, b"\0" * 8), u8(5, 1))))
                              + done()),
    }


# --- RTM_GETLINK dumps ---------------------------------------------------

IFINFO = b"\0" * 16


def link(name, kind="wireguard", flags=NLM_F_MULTI, raw_name=None):
    attrs = raw_name if raw_name is not None else (strz(3, name) if name is not None else b"")
    if kind is not None:
        attrs += nest(18, strz(1, kind))
    return msg(16, IFINFO + attrs, flags)


def list_devices_seeds():
    # Names longer than a kernel's, so that a few of them outgrow the first
    # block (one buffer's size) and the fuzzer's inputs stay small.
    long_names = [link(("wg%d" % i) * 120) for i in range(14)]
    return {
        "none": script(OPT_STAMP, link("lo", kind=None) + link("eth0", "veth") + done()),
        "two": script(OPT_STAMP, link("wg0") + link("eth0", "veth") + link("wg1") + done()),
        "one_per_datagram": script(OPT_STAMP, link("wg0"), link("wg1"), link("wg2"), done()),
        "grows": script(OPT_STAMP, *long_names, done()),
        "no_name_or_empty": script(OPT_STAMP, link(None) + link("") + link("wgx") + done()),
        "unterminated_name": script(OPT_STAMP, link(None, raw_name=attr(3, b"wgraw")) + done()),
        "interrupted": script(OPT_STAMP, link("wg0", flags=NLM_F_MULTI | NLM_F_DUMP_INTR) + done()),
        "error_ack": script(OPT_STAMP, ack(-EACCES)),
        "receive_fails": script(OPT_STAMP, link("wg0"), 0x8001),
        "unstamped": script(0, link("wg0") + done()),
        # 0xffffffff once kept libmnl's walk on the same message for ever.
        "message_length_all_ones": script(OPT_STAMP, link("wg0") + struct.pack("<IHHII", 0xFFFFFFFF, 16, NLM_F_MULTI, 0, 0)
                                          + IFINFO),
        "kind_first": script(OPT_STAMP, msg(16, IFINFO + nest(18, strz(1, "wireguard")) + strz(3, "wgk"), NLM_F_MULTI) + done()),
    }


# --- family lookup and control messages ----------------------------------

def family_lookup_seeds():
    s = OPT_STAMP
    return {
        "found_then_ack": script(s, family(), ack(), ack()),
        "no_family": script(s, ack(-ENOENT)),
        "other_error": script(s, ack(EACCES)),
        "id_of_four_bytes": script(s, family(id_attr=u32(1, WG_FAMILY)), ack()),
        "newer_attribute": script(s, family(extra=attr(11, b"\0" * 8)), ack(), ack()),
        "one_datagram": script(s, family() + ack(), done(-ENOENT)),
        "done_variants": script(s, family(), ack(), done(0, 0) + done(0, NLM_F_MULTI, False) + done(-ENOENT)),
        "skipped_types": script(s, family(), ack(), b"".join(msg(t, b"\0" * 4) for t in [0, 1, 4, 5, 9, 15]) + ack()),
        "short_error": script(s, family(), ack(), msg(NLMSG_ERROR, b"\0" * 16)),
        "interrupted": script(s, family(), ack(), EINTR_RECORD),
        "unstamped": script(0, family(), ack(), ack()),
        "message_length_over_2gib": script(s, struct.pack("<IHHII", 0xFFFFFFFF, 1, 0, 0, 0) + b"\0" * 8),
        "dump_intr": script(s, family(), ack(), msg(WG_FAMILY, genl(0, 1), NLM_F_MULTI | NLM_F_DUMP_INTR) + done()),
    }


def main():
    for name, seeds in (("get_device", get_device_seeds()), ("list_devices", list_devices_seeds()),
                        ("family_lookup", family_lookup_seeds())):
        d = os.path.join(HERE, "corpus", name)
        os.makedirs(d, exist_ok=True)
        for f in os.listdir(d):
            os.unlink(os.path.join(d, f))
        for seed, data in seeds.items():
            with open(os.path.join(d, seed), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
